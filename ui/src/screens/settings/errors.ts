// Where the settings sections show a failure: under the field the core names.
// The text is the core's user message.
export function failureField(err: unknown): string | null {
  const field = err && typeof err === 'object' ? (err as { field?: unknown }).field : null;
  return typeof field === 'string' && field ? field : null;
}
