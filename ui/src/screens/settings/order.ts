// The settings page's sections in their one order, whatever order the page
// supplies them in. A section bound to another platform is dropped.
import type { ComponentChildren } from 'preact';

export const SETTINGS_SECTION_ORDER = [
  'profile',
  'security',
  'product',
  'notifications',
  'language',
  'appearance',
  'shortcuts',
  'sync',
  'legal',
  'about',
  'session',
  'transfer',
  'danger',
] as const;

export type Platform = 'desktop' | 'mobile';

export const SETTINGS_SECTION_PLATFORM: Partial<Record<string, Platform>> = {
  shortcuts: 'desktop',
  session: 'mobile',
};

export interface SettingsSectionEntry {
  id: string;
  node: ComponentChildren;
}

export function orderSettingsSections(
  platform: Platform,
  sections: Array<SettingsSectionEntry | null | undefined | false>,
): SettingsSectionEntry[] {
  const rank = (id: string) => (SETTINGS_SECTION_ORDER as readonly string[]).indexOf(id);
  const kept: SettingsSectionEntry[] = [];
  for (const s of sections) {
    if (!s) continue;
    const bound = SETTINGS_SECTION_PLATFORM[s.id];
    if (bound && bound !== platform) {
      console.warn(`Settings section "${s.id}" does not exist on ${platform}; skipped`);
      continue;
    }
    kept.push(s);
  }
  // Array.prototype.sort is stable: equal positions keep the supplied order.
  return kept.sort((a, b) => rank(a.id) - rank(b.id));
}
