// Plain HTML attributes (placeholder, required, minLength, ...) passed
// through the kit's fields, whose prop types do not list them.
export function htmlAttrs(attrs: Record<string, unknown>): Record<string, never> {
  return attrs as Record<string, never>;
}
