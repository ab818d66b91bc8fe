// `t` over the core's catalogue: the current language's table and English,
// reloaded whenever the core announces a language change. Components that call
// `t` re-render when the catalogue changes (it is a signal).
import { signal } from '@preact/signals';
import { invoke, listen } from '../bridge';
import {
  CATALOGUE_COMMAND,
  LANGUAGE_STATE_EVENT,
  translate,
  type CataloguePayload,
  type TranslationValues,
} from '../i18n/lookup';

export const catalogue = signal<CataloguePayload | null>(null);

let started: Promise<void> | null = null;

async function load(args: { viewLanguages?: readonly string[] } = {}): Promise<void> {
  catalogue.value = await invoke<CataloguePayload>(CATALOGUE_COMMAND, args);
}

/** Loads the catalogue and follows language changes (once per page). */
export function startTranslations(): Promise<void> {
  started ??= (async () => {
    // The first load names the page's languages: with no stored choice, the core starts in the first it has.
    await load({ viewLanguages: navigator.languages?.length ? navigator.languages : [navigator.language] });
    await listen<{ language: string }>(LANGUAGE_STATE_EVENT, (e) => {
      if (catalogue.value?.language !== e.payload.language) {
        load().catch((err) => console.error('[gym-desktop] catalogue reload failed:', err));
      }
    });
  })();
  return started;
}

export function t(key: string, values?: TranslationValues): string {
  const c = catalogue.value;
  if (!c) return key;
  return translate(c.language, c.table, c.fallback, key, values ?? {});
}

/** The current language's code (for locale-aware formatting). */
export function currentLanguage(): string {
  return catalogue.value?.language ?? 'en';
}
