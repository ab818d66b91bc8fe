// @vitest-environment happy-dom
import { beforeAll, describe, expect, it } from 'vitest';

// A desktop host that records commands and lets the test publish store events.
const calls: Array<{ cmd: string; args: unknown }> = [];
const callbacks = new Map<number, (payload: unknown) => void>();
const listeners = new Map<string, number>();
let nextId = 1;
window.__GYM_HOST__ = {
  windowLabel: 'main',
  transformCallback: (fn) => {
    callbacks.set(nextId, fn);
    return nextId++;
  },
  unregisterCallback: (id) => void callbacks.delete(id),
  invoke: async (cmd, args) => {
    calls.push({ cmd, args });
    if (cmd === 'plugin:event|listen') {
      const a = args as { event: string; handler: number };
      listeners.set(a.event, a.handler);
      return a.handler;
    }
    return null;
  },
};
const publish = (event: string, payload: unknown) => callbacks.get(listeners.get(event)!)!({ event, id: 1, payload });

let stores: typeof import('./stores');
beforeAll(async () => {
  stores = await import('./stores');
  await Promise.resolve();
});

describe('store registry', () => {
  it('follows every store once and hands its snapshot to the signal', () => {
    expect([...listeners.keys()].sort()).toEqual(
      [
        'authStore',
        'classStore',
        'clientRows',
        'clientStore',
        'dashboardStore',
        'financeStore',
        'gymStore',
        'inboxStore',
        'inviteStore',
        'routineStore',
        'servicesStore',
        'staffStore',
        'syncStore',
        'uiStore',
      ].map((s) => `store://${s}`),
    );
    expect(stores.storeSignal('clientStore')).toBe(stores.clientState);
    publish('store://uiStore', { language: 'es', theme: 'dark', darkMode: true, sidebarCollapsed: false });
    expect(stores.uiState.value?.language).toBe('es');
    expect(stores.clientState.value).toBeUndefined();
  });

  it('puts the roster rows sent apart back in the roster state once the versions agree', () => {
    const rows1 = [{ displayName: 'Ana' }, { displayName: 'Bruno' }];
    publish('store://clientStore', { rowsVersion: 1, visibleIndex: [1, 0] });
    expect(stores.clientState.value).toBeUndefined();
    publish('store://clientRows', { version: 1, clients: rows1 });
    expect(stores.clientState.value).toMatchObject({ rowsVersion: 1, visibleIndex: [1, 0], clients: rows1 });

    publish('store://clientStore', { rowsVersion: 1, visibleIndex: [0] });
    expect(stores.clientState.value?.visibleIndex).toEqual([0]);
    expect(stores.clientState.value?.clients).toBe(rows1);

    // A state indexing rows not received yet waits for them, whichever comes first.
    publish('store://clientStore', { rowsVersion: 2, visibleIndex: [2] });
    expect(stores.clientState.value?.visibleIndex).toEqual([0]);
    const rows2 = [...rows1, { displayName: 'Carla' }];
    publish('store://clientRows', { version: 2, clients: rows2 });
    expect(stores.clientState.value).toMatchObject({ visibleIndex: [2], clients: rows2 });
    publish('store://clientRows', { version: 3, clients: [] });
    expect(stores.clientState.value?.clients).toBe(rows2);
  });

  it('sends an operation to its store, with an empty record when it takes none', async () => {
    calls.length = 0;
    await stores.callStore('clientStore', 'loadClients', { gymId: 'g1' });
    await stores.callStore('syncStore', 'syncNow');
    expect(calls).toEqual([
      { cmd: 'plugin:clientStore|loadClients', args: { gymId: 'g1' } },
      { cmd: 'plugin:syncStore|syncNow', args: {} },
    ]);
  });
});
