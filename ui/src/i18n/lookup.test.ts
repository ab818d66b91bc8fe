import { describe, expect, it } from 'vitest';
import vectors from '../../../tests/vectors/i18n_lookup.json';
import { createLookup, translate, type TranslationTree } from './lookup';

interface Case {
  name: string;
  language: string;
  key: string;
  values?: Record<string, unknown>;
  expected: string;
}

const catalogue = vectors.catalogue as unknown as Record<string, TranslationTree>;

describe('translation lookup', () => {
  it.each(vectors.cases as Case[])('$name', (c) => {
    expect(translate(c.language, catalogue[c.language], catalogue.en, c.key, c.values)).toBe(c.expected);
  });

  it('binds a catalogue reply', () => {
    const t = createLookup({ language: 'es', table: catalogue.es, fallback: catalogue.en });
    expect(t('items.count', { count: 1 })).toBe('1 elemento');
    expect(t('onlyEnglish.text')).toBe('Only in English');
  });
});
