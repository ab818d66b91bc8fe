// The role view (navigation, home path, paths the role may open) comes from the
// core: with the gym state when it carries it, else asked once per role.
import { signal } from '@preact/signals';
import { invoke } from '../bridge';
import type { RoleView } from '../state/types';

const cache = new Map<string, RoleView>();
const version = signal(0);

export function roleViewFor(role: string | null, published?: RoleView): RoleView | undefined {
  if (published) return published;
  void version.value; // re-render once the answer arrives
  const key = role ?? '';
  const known = cache.get(key);
  if (known) return known;
  invoke<RoleView>('plugin:roleRules|forRole', { role })
    .then((view) => {
      cache.set(key, view);
      version.value += 1;
    })
    .catch((err) => console.error('[gym-desktop] role rules unavailable:', err));
  return undefined;
}

/** Applies the core's published access list to a path (prefix followed by "/"). */
export function pathAllowed(view: RoleView, path: string): boolean {
  if (view.access.all) return true;
  return view.access.prefixes.some((p) => path === p || path.startsWith(`${p}/`));
}
