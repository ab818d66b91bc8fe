// Uncaught errors of the view go to the core's error reporter.
import { invoke } from '../bridge';

type Kind = 'uncaught' | 'caught' | 'recoverable';

function describe(error: unknown): { name: string; message: string; stack: string } | string {
  if (error instanceof Error) return { name: error.name, message: error.message, stack: error.stack ?? '' };
  return typeof error === 'string' ? error : String(error);
}

export function reportError(error: unknown, kind: Kind = 'uncaught', componentStack?: string): void {
  invoke('plugin:reporter|captureException', { error: describe(error), kind, componentStack }).catch(() => {
    // reporting must never raise errors of its own
  });
}

/** Forwards the window's uncaught errors and unhandled rejections (once). */
export function installErrorForwarding(): void {
  window.addEventListener('error', (e) => reportError(e.error ?? e.message));
  window.addEventListener('unhandledrejection', (e) => reportError(e.reason));
}
