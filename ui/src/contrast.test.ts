// Contrast of the light and dark themes, read from the stylesheet itself: the
// theme variables and the rules that paint chips, avatars, muted icons and
// focus rings. Text needs 4.5:1 against what is behind it, icons and focus
// rings 3:1 (WCAG AA).
/// <reference types="node" />
import { readFileSync } from 'node:fs';
import { describe, expect, test } from 'vitest';

const css = readFileSync(new URL('./index.css', import.meta.url), 'utf8');

/** The declarations of the first rule whose selector list names `selector`. */
function rule(selector: string): Record<string, string> {
  for (const m of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const selectors = m[1]
      .replace(/\/\*[\s\S]*?\*\//g, '')
      .split(',')
      .map((s: string) => s.trim());
    if (!selectors.includes(selector)) continue;
    const decls: Record<string, string> = {};
    for (const d of m[2].split(';')) {
      const i = d.indexOf(':');
      if (i > 0) decls[d.slice(0, i).trim()] = d.slice(i + 1).trim();
    }
    return decls;
  }
  throw new Error(`no rule for ${selector}`);
}

const themes: Record<string, Record<string, string>> = {
  light: rule(':root'),
  dark: { ...rule(':root'), ...rule(':root.dark') },
};

type Rgba = [number, number, number, number];

function resolve(value: string, vars: Record<string, string>): string {
  let v = value;
  for (let i = 0; i < 10 && v.includes('var('); i += 1)
    v = v.replace(/var\((--[\w-]+)(?:,\s*([^()]*(?:\([^()]*\))?[^()]*))?\)/g, (_, name: string, fallback?: string) => {
      const found = vars[name] ?? fallback;
      if (found === undefined) throw new Error(`${name} is not defined`);
      return found;
    });
  return v.trim();
}

function parse(value: string): Rgba {
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(value);
  if (hex) {
    const h = hex[1].length === 3 ? [...hex[1]].map((c) => c + c).join('') : hex[1];
    return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)).concat(1) as Rgba;
  }
  if (value === 'transparent') return [0, 0, 0, 0];
  const mix = /^color-mix\(in srgb,\s*(#\w+|transparent)\s+(\d+)%,\s*(#\w+|transparent)\)$/.exec(value);
  if (mix) {
    const [a, p, b] = [parse(mix[1]), Number(mix[2]) / 100, parse(mix[3])];
    const alpha = a[3] * p + b[3] * (1 - p);
    const channel = (i: number) => (alpha === 0 ? 0 : (a[i] * a[3] * p + b[i] * b[3] * (1 - p)) / alpha);
    return [channel(0), channel(1), channel(2), alpha];
  }
  throw new Error(`cannot read the colour ${value}`);
}

const over = (top: Rgba, below: Rgba): Rgba =>
  [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1) as Rgba;

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function ratio(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/** The colour token of a shorthand like "2px solid #abc" or "0 0 0 2px var(--x)". */
const lastToken = (value: string) => value.split(/\s+(?![^(]*\))/).pop()!;

/** The tint a toast paints over the surface: the colour of its one-colour gradient. */
const tint = (selector: string) => {
  const m = /^linear-gradient\(\s*(color-mix\([^()]*(?:\([^()]*\))?[^()]*\)|[^,]+),/.exec(
    rule(selector)['background-image'],
  );
  if (!m) throw new Error(`no tint for ${selector}`);
  return m[1].replace(/\s+/g, ' ').trim();
};

const surfaces = ['--color-surface', '--color-background', '--color-surface-hover'];

// [what, foreground, background layer over the page surface (or null), minimum ratio, surfaces behind]
const cases: [string, string, string | null, number, string[]][] = [
  ['pending chip text', rule('.badge-warning').color, rule('.badge-warning').background, 4.5, ['--color-surface']],
  ['avatar initials', rule('.avatar-initial').color, rule('.avatar-initial').background, 4.5, ['--color-surface']],
  ['muted text', rule('.text-muted').color, null, 4.5, ['--color-surface']],
  ['muted icons', rule('.input-icon').color, null, 3, surfaces],
  ['button focus ring', lastToken(rule('.btn:focus-visible').outline), null, 3, surfaces],
  ['danger button focus ring', rule('.btn-danger:focus-visible')['outline-color'], null, 3, surfaces],
  ['icon button focus ring', lastToken(rule('.icon-button:focus-visible').outline), null, 3, surfaces],
  ['row focus ring', lastToken(rule('.table tr.clickable:focus-visible').outline), null, 3, surfaces],
  ['field focus ring', lastToken(rule('.input:focus')['box-shadow']), null, 3, ['--color-surface']],
  ['success toast text', rule('.toast-success').color, tint('.toast-success'), 4.5, ['--color-surface']],
  ['error toast text', rule('.toast-error').color, tint('.toast-error'), 4.5, ['--color-surface']],
  ['warning toast text', rule('.toast-warning').color, tint('.toast-warning'), 4.5, ['--color-surface']],
  ['info toast text', rule('.toast-info').color, tint('.toast-info'), 4.5, ['--color-surface']],
  ['navigation focus ring', lastToken(rule('.nav-link:focus-visible').outline), null, 3, surfaces],
];

describe.each(Object.keys(themes))('%s theme', (theme) => {
  const vars = themes[theme];
  test.each(cases)('%s', (_, fg, layer, min, behind) => {
    for (const surface of behind) {
      const page = parse(resolve(vars[surface], vars));
      const bg = layer ? over(parse(resolve(layer, vars)), page) : page;
      const got = ratio(over(parse(resolve(fg, vars)), bg), bg);
      expect(got, `on ${surface}`).toBeGreaterThanOrEqual(min);
    }
  });
});
