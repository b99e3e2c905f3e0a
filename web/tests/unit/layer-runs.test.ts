import { describe, expect, it } from 'vitest';
import { encodeLayerRuns } from '../../src/annotate/engine/layerRuns';

const CLEAR = [0, 0, 0, 0];
const RED = [255, 0, 0, 255];
const HALF = [10, 20, 30, 128];
// Alpha 0 counts as transparent whatever the colour says.
const CLEAR_COLOURED = [9, 9, 9, 0];

// The runs as [skip, count, ...pixels as byte lists].
function decode(bytes: Uint8Array): (number | number[])[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out: (number | number[])[] = [];
  for (let at = 0; at < bytes.length; ) {
    const skip = view.getUint32(at, true);
    const count = view.getUint32(at + 4, true);
    out.push(skip, count);
    at += 8;
    for (let i = 0; i < count; i++, at += 4) out.push([...bytes.subarray(at, at + 4)]);
  }
  return out;
}

describe('encodeLayerRuns', () => {
  it.each([
    ['nothing drawn', [CLEAR, CLEAR, CLEAR_COLOURED], []],
    ['every pixel drawn', [RED, HALF], [0, 2, RED, HALF]],
    ['runs split by transparent pixels', [CLEAR, RED, CLEAR, CLEAR, HALF, RED, CLEAR], [1, 1, RED, 2, 2, HALF, RED]],
    ['a run at the very end', [CLEAR_COLOURED, CLEAR, RED], [2, 1, RED]],
  ])('%s', (_, pixels, runs) => {
    expect(decode(encodeLayerRuns(new Uint8ClampedArray(pixels.flat())))).toEqual(runs);
  });

  it('reads pixels from where the view starts', () => {
    const buffer = new Uint8ClampedArray([...RED, ...CLEAR, ...HALF]);
    expect(decode(encodeLayerRuns(buffer.subarray(4)))).toEqual([1, 1, HALF]);
  });
});
