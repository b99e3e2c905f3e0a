// Start-up of every window: read the label the shell gave this window and route to its view.

import { createRoot } from 'react-dom/client';
import './styles.css';
import { getCurrentWindow } from './ipc';
import { WindowRouter } from './WindowRouter';

// What the page modules share travels in this entry script, so no page waits for it.
export { api, errorMessage, elementRect, DOWNLOAD_URL, logo, invoke, listen, getCurrentWindow } from './api';
export { Toolbar, LogoMark } from './annotate/Toolbar';
export {
  TOOLS,
  PALETTE,
  STROKE_WIDTHS,
  BOX_TYPES,
  LINE_TYPES,
  clampStrokeLevel,
  strokeWidthFor,
  textFontSize,
  markerRadius,
  newShapeId,
} from './annotate/tools';

const root = document.getElementById('root');
if (root) createRoot(root).render(<WindowRouter label={getCurrentWindow().label} />);
