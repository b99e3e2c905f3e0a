import { describe, expect, it } from 'vitest';
import { retentionText } from '../../src/pages/ShareNotice';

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
