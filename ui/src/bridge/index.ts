// The page's only way to the native side: commands, callbacks, channels,
// events and store state. Works inside the desktop window (injected host
// object) and in browser mode (HTTP + WebSocket on loopback).
import { BrowserTransport } from './browser';
import type { HostEvent, HostGlobal, InvokeOptions } from './types';

export type { BridgeError, HostEvent, InvokeOptions } from './types';
export { BrowserTransport } from './browser';

type Transport = Pick<HostGlobal, 'invoke' | 'transformCallback' | 'unregisterCallback'>;

let transport: Transport | null = null;

/** Raised on the window when browser mode's server refuses the page's key. */
export const UNAUTHORIZED_EVENT = 'gym:bridge-unauthorized';

/** True in browser mode when the page has a key for the bridge (inside the window: always). */
export function hasBridgeKey(): boolean {
  if (isDesktop()) return true;
  const t = current();
  return t instanceof BrowserTransport && t.token !== '';
}

/** True inside the desktop window (the host object is injected there). */
export function isDesktop(): boolean {
  return typeof window !== 'undefined' && window.__GYM_HOST__ !== undefined;
}

function current(): Transport {
  if (transport) return transport;
  if (isDesktop()) {
    transport = window.__GYM_HOST__!;
  } else {
    transport = new BrowserTransport({
      location: window.location,
      sessionStorage: window.sessionStorage,
      history: window.history,
      fetch: window.fetch.bind(window),
      WebSocket: window.WebSocket,
      onUnauthorized: () => window.dispatchEvent(new Event(UNAUTHORIZED_EVENT)),
    });
  }
  return transport;
}

/** Replaces the transport (tests, or a page that builds its own). */
export function setTransport(t: Transport | null): void {
  transport = t;
}

/** Sends a host command; resolves with its result, rejects with its error. */
export function invoke<T = unknown>(cmd: string, args: unknown = {}, options?: InvokeOptions): Promise<T> {
  return current().invoke(cmd, args, options) as Promise<T>;
}

export function transformCallback(fn: (payload: never) => void, once = false): number {
  return current().transformCallback(fn as (payload: unknown) => void, once);
}

/** A stream of messages from one command, passed inside its argument record. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.onmessage = onmessage;
    this.id = transformCallback((message: T) => this.onmessage(message));
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export type UnlistenFn = () => Promise<void>;

/** Subscribes to a host event; the returned function removes the handler. */
export async function listen<T>(event: string, handler: (e: HostEvent<T>) => void): Promise<UnlistenFn> {
  const t = current();
  const callback = t.transformCallback(handler as (payload: unknown) => void);
  let eventId: number;
  try {
    eventId = (await t.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callback })) as number;
  } catch (err) {
    t.unregisterCallback(callback);
    throw err;
  }
  return async () => {
    t.unregisterCallback(callback);
    await t.invoke('plugin:event|unlisten', { event, eventId });
  };
}

/** Follows a core store: the current snapshot arrives at once, then every change. */
export function subscribeStore<S>(storeName: string, onState: (state: S) => void): Promise<UnlistenFn> {
  return listen<S>(`store://${storeName}`, (e) => onState(e.payload));
}
