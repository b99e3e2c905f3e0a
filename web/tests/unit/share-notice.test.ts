import { describe, expect, it } from 'vitest';
import { closeForgetsText, retentionText } from '../../src/pages/ShareNotice';

describe('retentionText', () => {
  const now = Date.parse('2026-01-01T00:00:00Z');
  it.each([
    ['2026-01-20T00:00:00Z', 7, '7 days'],
    ['2026-01-20T00:00:00Z', 1, '1 day'],
    ['2026-01-02T12:00:00Z', 0, '2 days'],
    ['2025-12-01T00:00:00Z', 0, '1 day'],
    ['not a date', 0, '0 days'],
  ])('expiry %s with %i retention days reads %s', (expiresAt, days, text) => {
    expect(retentionText(expiresAt, days, now)).toBe(text);
  });
});

describe('closeForgetsText', () => {
  it.each([
    [1, true, 'Close forgets this link: it then stays on the server until it expires.'],
    [1, false, 'Close forgets the earlier link: it then stays on the server until it expires.'],
    [2, true, 'Close forgets both links, this one included: they then stay on the server until they expire.'],
    [2, false, 'Close forgets the 2 earlier links: they then stay on the server until they expire.'],
    [3, true, 'Close forgets all 3 links, this one included: they then stay on the server until they expire.'],
  ])('%i links, the outcome\'s own among them: %s', (count, current, text) => {
    expect(closeForgetsText(count, current)).toBe(text);
  });
});
