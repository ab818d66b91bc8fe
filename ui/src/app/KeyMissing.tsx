// The page shown in browser mode when the address carries no valid key: the
// core cannot be reached without it, so these few texts come with the page
// (from the same catalogue the core uses).
import { browserMode as en } from '../../../i18n/en.json';
import { browserMode as es } from '../../../i18n/es.json';
import { browserMode as it } from '../../../i18n/it.json';

export type KeyMissingTexts = typeof en;

const byLanguage: Record<string, KeyMissingTexts> = { en, es, it };

/** The texts for the browser's preferred languages ("es-AR" gives Spanish), English otherwise. */
export function keyMissingTexts(languages: readonly string[]): KeyMissingTexts {
  for (const tag of languages) {
    const texts = byLanguage[tag.toLowerCase().split('-')[0]];
    if (texts) return texts;
  }
  return en;
}

export function KeyMissingPage({ texts }: { texts: KeyMissingTexts }) {
  return (
    <main class="auth-page" data-testid="key-missing">
      <div class="auth-card">
        <img src="/icon.svg" alt="" class="auth-logo" width={64} height={64} />
        <h1>{texts.keyMissingTitle}</h1>
        <p>{texts.keyMissingBody}</p>
        <p>{texts.keyMissingHint}</p>
      </div>
    </main>
  );
}
