import { afterEach, describe, expect, it } from 'vitest';
import { BrowserTransport, type BrowserTransportEnv } from './browser';
import { Channel, listen, setTransport } from './index';

class FakeSocket {
  static last: FakeSocket | null = null;
  onmessage: ((ev: { data: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.last = this;
    queueMicrotask(() => this.onmessage?.({ data: JSON.stringify({ page: 7 }) }));
  }
  push(msg: unknown) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
}

function env(hash: string, answers: unknown[]) {
  const stored = new Map<string, string>();
  const calls: { url: string; init: RequestInit }[] = [];
  const replaced: string[] = [];
  const e: BrowserTransportEnv = {
    location: { hash, host: '127.0.0.1:4000', protocol: 'http:', pathname: '/agenda', search: '' },
    sessionStorage: { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) },
    history: { replaceState: (_s: unknown, _t: string, url?: string | URL | null) => void replaced.push(String(url)) },
    fetch: (async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      const next = answers.shift();
      if (next instanceof Error) throw next;
      if (typeof next === 'number') return new Response('', { status: next });
      return new Response(JSON.stringify(next), { status: 200 });
    }) as typeof fetch,
    WebSocket: FakeSocket as unknown as BrowserTransportEnv['WebSocket'],
  };
  return { e, calls, stored, replaced };
}

afterEach(() => setTransport(null));

describe('browser transport', () => {
  it('takes the token from the address, hides it and keeps it for reloads', () => {
    const first = env('#token=abc%2F1', []);
    expect(new BrowserTransport(first.e).token).toBe('abc/1');
    expect(first.replaced).toEqual(['/agenda']);
    first.e.location.hash = '';
    expect(new BrowserTransport(first.e).token).toBe('abc/1');
  });

  it('sends the envelope with token and page, and maps ok/error/HTTP failures', async () => {
    const { e, calls } = env('#token=t0k', [
      { ok: true, result: 'com.example' },
      { ok: false, error: 'command not allowed: plugin:dialog|confirm' },
      401,
    ]);
    const t = new BrowserTransport(e);
    await expect(t.invoke('plugin:app|identifier')).resolves.toBe('com.example');
    await expect(t.invoke('plugin:dialog|confirm', { message: 'x' })).rejects.toBe(
      'command not allowed: plugin:dialog|confirm',
    );
    await expect(t.invoke('plugin:app|identifier')).rejects.toMatch(/401/);
    expect(FakeSocket.last!.url).toBe('ws://127.0.0.1:4000/bridge/ws?token=t0k');
    const headers = calls[0].init.headers as Record<string, string>;
    expect(headers['X-Bridge-Token']).toBe('t0k');
    expect(headers['X-Bridge-Page']).toBe('7');
    expect(JSON.parse(String(calls[1].init.body))).toEqual({ cmd: 'plugin:dialog|confirm', args: { message: 'x' } });
  });

  it('leaves a restart cut off by the ending process unsettled, and fails any other cut-off call', async () => {
    const { e } = env('#token=t', [new TypeError('Failed to fetch'), new TypeError('Failed to fetch')]);
    const t = new BrowserTransport(e);
    let settled = false;
    void t.invoke('plugin:process|restart', {}).then(
      () => (settled = true),
      () => (settled = true),
    );
    await expect(t.invoke('plugin:app|identifier')).rejects.toBeInstanceOf(TypeError);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(settled).toBe(false);
  });

  it('sends a raw text body beside its headers (file writes)', async () => {
    const { e, calls } = env('#token=t', [{ ok: true, result: null }]);
    await new BrowserTransport(e).invoke('plugin:fs|write_text_file', new TextEncoder().encode('a;b\n'), {
      headers: { path: '%2Ftmp%2Fx.csv' },
    });
    expect(JSON.parse(String(calls[0].init.body))).toEqual({
      cmd: 'plugin:fs|write_text_file',
      args: {},
      body: 'a;b\n',
      headers: { path: '%2Ftmp%2Fx.csv' },
    });
  });
});

describe('callbacks, channels and events', () => {
  it('delivers socket messages to channels in order and listen/unlisten round-trips', async () => {
    const { e, calls } = env('#token=t', [
      { ok: true, result: 42 },
      { ok: true, result: null },
    ]);
    const t = new BrowserTransport(e);
    setTransport(t);

    const got: unknown[] = [];
    const channel = new Channel<number>((m) => got.push(m));
    expect(JSON.stringify({ onEvent: channel })).toBe(`{"onEvent":"__CHANNEL__:${channel.id}"}`);

    const events: unknown[] = [];
    const unlisten = await listen<string[]>('deep-link://new-url', (ev) => events.push(ev.payload));
    const listenArgs = JSON.parse(String(calls[0].init.body)).args;
    expect(listenArgs).toMatchObject({ event: 'deep-link://new-url', target: { kind: 'Any' } });

    FakeSocket.last!.push({ callback: channel.id, payload: 1 });
    FakeSocket.last!.push({ callback: channel.id, payload: 2 });
    FakeSocket.last!.push({
      callback: listenArgs.handler,
      payload: { event: 'deep-link://new-url', id: 42, payload: ['a://b'] },
    });
    FakeSocket.last!.push({ callback: 999, payload: 'nobody' });
    expect(got).toEqual([1, 2]);
    expect(events).toEqual([['a://b']]);

    await unlisten();
    expect(JSON.parse(String(calls[1].init.body))).toEqual({
      cmd: 'plugin:event|unlisten',
      args: { event: 'deep-link://new-url', eventId: 42 },
    });
    FakeSocket.last!.push({ callback: listenArgs.handler, payload: { payload: ['late'] } });
    expect(events).toHaveLength(1);
  });
});
