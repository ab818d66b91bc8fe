// The daily last-seen report: at start while signed in and each time the page
// becomes visible again. The core decides whether a call is due.
import { useEffect, useRef } from 'preact/hooks';
import { invoke } from '../bridge';

export type ReportFn = (userId: string) => Promise<unknown>;

export const lastSeenReporter: ReportFn = (userId) => invoke('plugin:lastSeenReporter|report', { userId });

/** Calls `callback` whenever the page becomes visible; returns the stop function. */
export function onForeground(callback: () => void): () => void {
  if (typeof document === 'undefined') return () => {};
  const listener = () => {
    if (document.visibilityState === 'visible') callback();
  };
  document.addEventListener('visibilitychange', listener);
  return () => document.removeEventListener('visibilitychange', listener);
}

export function usePresenceReport({
  userId,
  report,
  subscribeForeground,
}: {
  userId: string | null | undefined;
  report: ReportFn;
  subscribeForeground: (cb: () => void) => () => void;
}): void {
  const latest = useRef(report);
  latest.current = report;
  useEffect(() => {
    if (!userId) return;
    const run = () => void latest.current(userId).catch(() => {});
    run();
    return subscribeForeground(run);
  }, [userId, subscribeForeground]);
}
