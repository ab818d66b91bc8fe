// Core stores as signals: each "store://<name>" snapshot replaces the signal's
// value. A screen reads the signals it shows and sends intents with callStore.
import { signal, type Signal } from '@preact/signals';
import { invoke, subscribeStore } from '../bridge';

const signals = new Map<string, Signal<unknown>>();

/** The store's latest snapshot (undefined until the core published one). */
export function storeSignal<S>(storeName: string): Signal<S | undefined> {
  let s = signals.get(storeName);
  if (!s) {
    s = signal<unknown>(undefined);
    signals.set(storeName, s);
    const target = s;
    subscribeStore<S>(storeName, (state) => {
      target.value = state;
    }).catch((err) => console.error(`[gym-desktop] could not follow ${storeName}:`, err));
  }
  return s as Signal<S | undefined>;
}

/** Sends an operation to a core store: "plugin:<store>|<operation>". */
export function callStore<T = unknown>(storeName: string, operation: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(`plugin:${storeName}|${operation}`, args);
}

/** Test hook: forget every subscription. */
export function resetStoreSignals(): void {
  signals.clear();
}
