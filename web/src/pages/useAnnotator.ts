// Annotation state and canvas, shared by the in-place editor and the editor window.
// A placeholder until the annotation tools land.

export function useAnnotator(): null {
  return null;
}
