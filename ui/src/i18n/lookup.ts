// The view's translation lookup over the tables the core hands it
// ("plugin:i18n|catalogue" -> {language, table, fallback}). Same rules as the
// core's lookup: the current language, then English, then the key itself;
// "{{name}}" filled with the plain text of the named value (no escaping);
// a numeric `count` picks the "_one" or "_other" leaf by the language's
// cardinal plural rule.

/** A translation tree: areas, groups, texts. */
export interface TranslationTree {
  [name: string]: string | TranslationTree;
}

/** The reply of "plugin:i18n|catalogue". */
export interface CataloguePayload {
  language: string;
  table: TranslationTree;
  fallback: TranslationTree;
}

export type TranslationValues = Record<string, unknown>;
export type TFunction = (key: string, values?: TranslationValues) => string;

export const CATALOGUE_COMMAND = 'plugin:i18n|catalogue';
export const LANGUAGE_STATE_EVENT = 'store://i18n';

function leaf(tree: TranslationTree | undefined, key: string): string | undefined {
  if (!tree) return undefined;
  let node: string | TranslationTree | undefined = tree;
  for (const part of key.split('.')) {
    if (typeof node !== 'object' || node === null || !Object.prototype.hasOwnProperty.call(node, part)) {
      return undefined;
    }
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

const rulesCache = new Map<string, Intl.PluralRules>();

/** Cardinal plural category of `count`; languages the platform does not know use English. */
export function pluralCategory(language: string, count: number): Intl.LDMLPluralRule {
  let rules = rulesCache.get(language);
  if (!rules) {
    let locale = 'en';
    try {
      if (Intl.PluralRules.supportedLocalesOf([language]).length > 0) locale = language;
    } catch {
      // not a language tag
    }
    rules = new Intl.PluralRules(locale);
    rulesCache.set(language, rules);
  }
  return Number.isFinite(count) ? rules.select(count) : 'other';
}

/** Plain text of a placeholder value; null and undefined give the empty text. */
export function valueText(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

const PLACEHOLDER = /\{\{([A-Za-z_][A-Za-z0-9_]*)\}\}/g;

function interpolate(text: string, values: TranslationValues): string {
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? valueText(values[name]) : whole,
  );
}

/** Looks `key` up in `language` over the language's table and the English one. */
export function translate(
  language: string,
  table: TranslationTree | undefined,
  fallback: TranslationTree | undefined,
  key: string,
  values: TranslationValues = {},
): string {
  const find = (k: string) => leaf(table, k) ?? leaf(fallback, k);
  let text: string | undefined;
  const count = values.count;
  if (typeof count === 'number') {
    text = find(`${key}${pluralCategory(language, count) === 'one' ? '_one' : '_other'}`);
  }
  // A key without plural leaves still resolves when a count only fills {{count}}.
  text ??= find(key);
  return text === undefined ? key : interpolate(text, values);
}

/** A lookup bound to one catalogue reply. */
export function createLookup(payload: CataloguePayload): TFunction {
  return (key, values) => translate(payload.language, payload.table, payload.fallback, key, values ?? {});
}
