import { describe, expect, it } from 'vitest';
import { downloadPercent, formatByteSize } from '../../src/pages/UpdateNotice';

describe('update notice sizes', () => {
  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [1_000, '1 KB'],
    [524_288, '524 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1.0 MB'],
    [31_457_280, '31.5 MB'],
  ])('%i bytes read %s', (n, text) => expect(formatByteSize(n)).toBe(text));

  it('gives a percent only with a total, never above 100', () => {
    expect(downloadPercent(524_288, 0)).toBeNull();
    expect(downloadPercent(1_500_000, 3_000_000)).toBe(50);
    expect(downloadPercent(3_100_000, 3_000_000)).toBe(100);
  });
});
