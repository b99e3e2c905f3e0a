// The drawn pixels of a mostly transparent layer, in the compact form native code lays over the
// frozen image: walking the pixels row by row, a run is the number of transparent pixels to skip
// (u32), the number of pixels that follow (u32), then those pixels as RGBA, all little-endian.
// A drawing over a 4K region is a few hundred kilobytes this way instead of 33 MB.
//
// Pixels are handled as 32-bit words in the machine's order, little-endian on every machine the
// program runs on (x86-64, ARM64): alpha is then the top byte, and the counts come out as sent.

// `pixels`: RGBA rows as getImageData gives them (not premultiplied).
export function encodeLayerRuns(pixels: Uint8ClampedArray | Uint8Array): Uint8Array {
  const words = new Uint32Array(pixels.buffer, pixels.byteOffset, pixels.byteLength >>> 2);
  const n = words.length;
  // First the size: the number of runs and of drawn (not fully transparent) pixels.
  let runs = 0;
  let drawn = 0;
  for (let i = 0; i < n; ) {
    while (i < n && words[i] <= 0xffffff) i++;
    if (i === n) break;
    runs++;
    while (i < n && words[i] > 0xffffff) {
      drawn++;
      i++;
    }
  }
  const out = new Uint32Array(runs * 2 + drawn);
  let at = 0;
  let end = 0; // where the last run ended
  for (let i = 0; i < n; ) {
    while (i < n && words[i] <= 0xffffff) i++;
    if (i === n) break;
    out[at] = i - end;
    const countAt = at + 1;
    at += 2;
    const first = i;
    while (i < n && words[i] > 0xffffff) out[at++] = words[i++];
    out[countAt] = i - first;
    end = i;
  }
  return new Uint8Array(out.buffer);
}
