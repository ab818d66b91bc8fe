// The text to show for a rejected command: the core's user message in the
// current language, else the generic error text.
import { t } from './i18n';

export function userMessage(err: unknown): string {
  if (err && typeof err === 'object' && 'userMessage' in err) {
    const m = (err as { userMessage?: unknown }).userMessage;
    if (typeof m === 'string' && m) return m;
  }
  return t('errors.generic');
}
