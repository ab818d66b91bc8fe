// Shapes shared by the two transports of the host bridge.

export interface InvokeOptions {
  headers?: Record<string, string>;
}

/** A rejection from the core: a refused command rejects with plain text. */
export type BridgeError =
  string | { name: string; code?: string; message: string; field?: string; userMessage?: string };

/** What a host event handler receives. */
export interface HostEvent<T> {
  event: string;
  id: number;
  payload: T;
}

/** The object the desktop window injects before any page script runs. */
export interface HostGlobal {
  invoke(cmd: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
  transformCallback(fn: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  readonly windowLabel: string;
}

declare global {
  interface Window {
    __GYM_HOST__?: HostGlobal;
  }
}
