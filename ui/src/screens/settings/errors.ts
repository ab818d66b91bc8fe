// Failures as the settings sections show them: a refusal the core names with
// one of the page's own texts is shown as such; anything else as the generic text.
import { t } from '../../state/i18n';
import { userMessage } from '../../state/errors';

export function failureCode(err: unknown): string | null {
  const code = err && typeof err === 'object' ? (err as { code?: unknown }).code : null;
  return typeof code === 'string' ? code : null;
}

export function failureField(err: unknown): string | null {
  const field = err && typeof err === 'object' ? (err as { field?: unknown }).field : null;
  return typeof field === 'string' && field ? field : null;
}

/** The message of a refusal whose code is a text of `prefixes`, else the generic text. */
export function knownOrGeneric(err: unknown, prefixes: string[]): string {
  const code = failureCode(err);
  return code && prefixes.some((p) => code.startsWith(p)) ? userMessage(err) : t('errors.generic');
}
