// Browser-mode transport: the same core, reached over HTTP and a WebSocket on
// loopback. The launch prints "http://127.0.0.1:PORT/#token=TOKEN"; the token
// guards every request and is kept for the tab's lifetime (reloads included).
import type { InvokeOptions } from './types';

const RESTART = 'plugin:process|restart';

const TOKEN_KEY = 'gym.bridgeToken';

type Callback = { fn: (payload: unknown) => void; once: boolean };

export interface BrowserTransportEnv {
  location: { hash: string; host: string; protocol: string; pathname: string; search: string };
  sessionStorage?: Pick<Storage, 'getItem' | 'setItem'>;
  history?: Pick<History, 'replaceState'>;
  fetch: typeof fetch;
  WebSocket: new (url: string) => WebSocket;
  /** Called when the server refuses the key (a stale or missing token). */
  onUnauthorized?: () => void;
}

export class BrowserTransport {
  private readonly callbacks = new Map<number, Callback>();
  private nextCallback = 1;
  private socket: Promise<number> | null = null;
  readonly token: string;

  constructor(private readonly env: BrowserTransportEnv) {
    this.token = BrowserTransport.takeToken(env);
  }

  /** Reads the token from the address (and hides it), or from the tab's storage. */
  static takeToken(env: BrowserTransportEnv): string {
    const match = /(?:^#|&)token=([^&]*)/.exec(env.location.hash);
    if (match) {
      const token = decodeURIComponent(match[1]);
      env.sessionStorage?.setItem(TOKEN_KEY, token);
      env.history?.replaceState(null, '', env.location.pathname + env.location.search);
      return token;
    }
    return env.sessionStorage?.getItem(TOKEN_KEY) ?? '';
  }

  transformCallback(fn: (payload: unknown) => void, once = false): number {
    const id = this.nextCallback++;
    this.callbacks.set(id, { fn, once });
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }

  /** Dispatches one WebSocket message {callback, payload} to its page function. */
  dispatch(message: { callback?: number; payload?: unknown }): void {
    if (typeof message.callback !== 'number') return;
    const cb = this.callbacks.get(message.callback);
    if (!cb) return;
    if (cb.once) this.callbacks.delete(message.callback);
    cb.fn(message.payload);
  }

  /** Opens the event socket once; resolves with the page id the server gave it. */
  private connect(): Promise<number> {
    if (this.socket) return this.socket;
    this.socket = new Promise<number>((resolve) => {
      const scheme = this.env.location.protocol === 'https:' ? 'wss:' : 'ws:';
      let ws: WebSocket;
      try {
        ws = new this.env.WebSocket(
          `${scheme}//${this.env.location.host}/bridge/ws?token=${encodeURIComponent(this.token)}`,
        );
      } catch {
        resolve(0);
        return;
      }
      let opened = false;
      ws.onmessage = (ev: MessageEvent) => {
        let msg: { page?: number; callback?: number; payload?: unknown };
        try {
          msg = JSON.parse(String(ev.data));
        } catch {
          return;
        }
        if (!opened && typeof msg.page === 'number') {
          opened = true;
          resolve(msg.page);
          return;
        }
        this.dispatch(msg);
      };
      ws.onerror = () => {
        if (!opened) resolve(0);
      };
      ws.onclose = () => {
        if (!opened) resolve(0);
        this.socket = null;
      };
    });
    return this.socket;
  }

  async invoke(cmd: string, args: unknown = {}, options?: InvokeOptions): Promise<unknown> {
    const page = await this.connect();
    const envelope: Record<string, unknown> = { cmd, args };
    if (typeof args === 'string' || args instanceof Uint8Array || args instanceof ArrayBuffer) {
      // A raw body (file text): sent as text beside an empty argument record.
      envelope.args = {};
      envelope.body = typeof args === 'string' ? args : new TextDecoder().decode(args);
    }
    if (options?.headers) envelope.headers = options.headers;
    let res: Response;
    try {
      res = await this.env.fetch('/bridge/invoke', {
        method: 'POST',
        headers: {
          'Content-Type': 'application/json',
          'X-Bridge-Token': this.token,
          'X-Bridge-Page': String(page),
        },
        body: JSON.stringify(envelope),
      });
    } catch (err) {
      // A restart ends the process that would answer: the request is cut off
      // and, as in the window, the call never settles (the page goes away).
      if (cmd === RESTART) return new Promise<never>(() => {});
      throw err;
    }
    if (res.status === 401) this.env.onUnauthorized?.();
    if (!res.ok) throw `bridge request failed (${res.status})`;
    const answer = (await res.json()) as { ok: boolean; result?: unknown; error?: unknown };
    if (answer.ok) return answer.result ?? null;
    throw answer.error;
  }
}
