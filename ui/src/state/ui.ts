// The preference store lives in the core; the page follows its darkMode with
// the "dark" class on the root element, and tells the core what the system's
// colour scheme is (only the page can read it).
import { effect } from '@preact/signals';
import { invoke } from '../bridge';
import { callStore, uiState } from './stores';
import type { Theme } from './types';

export { uiState };

const DARK_QUERY = '(prefers-color-scheme: dark)';
let watching = false;

/** Applies the theme class and reports the system scheme (once per page). */
export function startPreferences(): void {
  if (watching) return;
  watching = true;
  effect(() => {
    const s = uiState.value;
    if (s && typeof document !== 'undefined') document.documentElement.classList.toggle('dark', s.darkMode);
  });
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return;
  const query = window.matchMedia(DARK_QUERY);
  const report = () => void callStore('uiStore', 'setSystemDark', { dark: query.matches }).catch(() => {});
  report();
  query.addEventListener('change', report);
}

export const setTheme = (theme: Theme) => callStore('uiStore', 'setTheme', { theme });
export const setLanguage = (language: string) => callStore('uiStore', 'setLanguage', { language });
export const toggleDarkMode = () => callStore('uiStore', 'toggleDarkMode');
export const toggleSidebar = () => callStore('uiStore', 'toggleSidebar');

/** Opens an address in the default browser; falls back to a new page context. Never fails. */
export async function openExternalUrl(url: string): Promise<void> {
  try {
    await invoke('plugin:shell|open', { path: url });
  } catch {
    if (typeof window !== 'undefined') window.open(url, '_blank', 'noopener,noreferrer');
  }
}

/** Tells the core the web view's online flag, at start and on every change. */
export function startConnectivityReport(): void {
  if (typeof window === 'undefined' || typeof navigator === 'undefined') return;
  const report = () =>
    void invoke('plugin:connectivity|pageOnline', { online: navigator.onLine !== false }).catch(() => {});
  report();
  window.addEventListener('online', report);
  window.addEventListener('offline', report);
}
