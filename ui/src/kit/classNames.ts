/** Joins the truthy class texts with one space. */
export function classNames(...names: unknown[]): string {
  return names.filter((n): n is string => typeof n === 'string' && n !== '').join(' ');
}

/** Milliseconds since the epoch of a date text; null for empty or unparseable text. */
export function parseIsoDateMs(text: string | null | undefined): number | null {
  if (!text) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}
