import { useEffect } from 'preact/hooks';
import { useLocation } from 'preact-iso';

/** Replaces the current history entry with `to`. */
export function Redirect({ to }: { to: string }) {
  const { route, path } = useLocation();
  useEffect(() => {
    if (path !== to) route(to, true);
  }, [path, to]);
  return null;
}
