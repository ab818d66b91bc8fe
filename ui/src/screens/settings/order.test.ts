import { describe, expect, it, vi } from 'vitest';
import { orderSettingsSections } from './order';

const entry = (id: string) => ({ id, node: id });

describe('orderSettingsSections', () => {
  it('puts the sections in the canonical order whatever order they come in, dropping absent ones', () => {
    const supplied = [
      'danger',
      'about',
      null,
      'sync',
      'profile',
      'transfer',
      'legal',
      'language',
      'product',
      'security',
    ]
      .concat(['appearance', 'notifications'])
      .map((id) => (id ? entry(id) : null));
    expect(orderSettingsSections('desktop', supplied).map((s) => s.id)).toEqual([
      'profile',
      'security',
      'product',
      'notifications',
      'language',
      'appearance',
      'sync',
      'legal',
      'about',
      'transfer',
      'danger',
    ]);
  });

  it('drops a section of the other platform with a warning, and sorts unknown ids first in supplied order', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const out = orderSettingsSections('desktop', [entry('about'), entry('session'), entry('x'), entry('y')]);
    expect(out.map((s) => s.id)).toEqual(['x', 'y', 'about']);
    expect(warn).toHaveBeenCalledWith('Settings section "session" does not exist on desktop; skipped');
    warn.mockRestore();
  });
});
