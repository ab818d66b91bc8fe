// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import en from '../../../i18n/en.json';
import { setTransport } from '../bridge';
import { catalogue } from '../state/i18n';
import { UpdatePrompt } from './UpdatePrompt';
import { downloadPercent, releaseNoteLines } from './updatePrompt';

const UPDATE = { rid: 3, version: '1.0.1', currentVersion: '1.0.0', body: '## Fixes\n- Faster sync\n\n', date: null };

// A host whose answers the test steers: check, download (with its channel) and restart.
function fakeHost(check: () => Promise<unknown>) {
  const callbacks = new Map<number, (payload: unknown) => void>();
  let next = 1;
  const calls: string[] = [];
  let channel: ((m: unknown) => void) | null = null;
  let finish: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | null = null;
  setTransport({
    transformCallback: (fn) => {
      callbacks.set(next, fn);
      return next++;
    },
    unregisterCallback: (id) => void callbacks.delete(id),
    invoke: (cmd, args) => {
      calls.push(cmd);
      if (cmd === 'plugin:updater|check') return check();
      if (cmd === 'plugin:updater|download_and_install') {
        const { onEvent, rid } = args as { onEvent: { id: number }; rid: number };
        expect(rid).toBe(3);
        channel = callbacks.get(onEvent.id)!;
        return new Promise((resolve, reject) => (finish = { resolve, reject }));
      }
      return new Promise(() => {}); // restart: the page goes away
    },
  });
  return {
    calls,
    send: (m: unknown) => act(() => channel!(m)),
    finish: async (ok: boolean) => {
      await act(async () => {
        if (ok) finish!.resolve(null);
        else finish!.reject('bad signature');
        await settle();
      });
    },
  };
}

async function mount() {
  const root = document.createElement('div');
  document.body.appendChild(root);
  await act(async () => render(<UpdatePrompt />, root));
  await act(settle);
  return root;
}

const dialog = () => document.querySelector('[role="dialog"]');
const text = () => dialog()?.textContent ?? '';
const button = (label: string) =>
  [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === label) as HTMLButtonElement;
const settle = () => new Promise<void>((r) => setTimeout(r, 0));
const click = (label: string) =>
  act(async () => {
    button(label).click();
    await settle();
  });
const escape = () =>
  act(() => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
const bar = () => (document.querySelector('[data-testid="update-bar"]') as HTMLElement).style.width;

beforeEach(() => {
  catalogue.value = { language: 'en', table: en, fallback: en };
});
afterEach(() => {
  document.body.innerHTML = '';
  setTransport(null);
  vi.restoreAllMocks();
});

describe('update prompt rules', () => {
  it('rounds halves up, caps at 100 and has no percentage without a total', () => {
    const cases: [number, number | null, number | null][] = [
      [0, 100, 0],
      [1, 8, 13], // 12.5
      [1, 3, 33],
      [2, 3, 67],
      [150, 100, 100],
      [10, null, null],
      [10, 0, null],
    ];
    for (const [downloaded, total, percent] of cases) expect(downloadPercent(downloaded, total)).toBe(percent);
  });

  it('turns the notes into bullets without markers or empty lines', () => {
    expect(releaseNoteLines('## Fixes\n- Faster sync\n')).toEqual(['Fixes', 'Faster sync']);
    expect(releaseNoteLines('  * one  \n###### two\n\t\n#not a heading\n-no space\n1. kept')).toEqual([
      'one',
      'two',
      '#not a heading',
      '-no space',
      '1. kept',
    ]);
  });
});

describe('UpdatePrompt', () => {
  it('shows nothing and no error to the user without an update, or when the check fails', async () => {
    fakeHost(async () => null);
    await mount();
    expect(dialog()).toBeNull();

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fakeHost(async () => Promise.reject('network down'));
    await mount();
    expect(dialog()).toBeNull();
    expect(warn).toHaveBeenCalledWith('[updater] check failed (treating as no update):', 'network down');
  });

  it('offers the update with its notes, shows progress, installs and restarts', async () => {
    const host = fakeHost(async () => UPDATE);
    await mount();
    expect(text()).toContain('Update available');
    expect(text()).toContain('Version 1.0.1 is ready to install');
    expect(text()).toContain("You're currently on 1.0.0");
    expect(text()).toContain("What's new");
    expect([...document.querySelectorAll('[data-testid="release-notes"] li')].map((li) => li.textContent)).toEqual([
      'Fixes',
      'Faster sync',
    ]);

    await click('Install and restart');
    expect(bar()).toBe('40%');
    host.send({ event: 'Started', data: { contentLength: null } });
    host.send({ event: 'Progress', data: { chunkLength: 500 } });
    expect(bar()).toBe('40%'); // no total: fixed bar, no percentage
    expect(text()).toContain('Downloading update…');
    expect(text()).not.toContain('%');
    expect(button('Later').disabled).toBe(true);

    escape();
    expect(dialog()).not.toBeNull(); // cannot be closed while downloading
    host.send({ event: 'Finished' });
    expect(text()).toContain('Installing…');
    escape();
    expect(dialog()).not.toBeNull();
    await host.finish(true);
    expect(host.calls).toEqual([
      'plugin:updater|check',
      'plugin:updater|download_and_install',
      'plugin:process|restart',
    ]);
  });

  it('counts bytes against the total, never beyond 100 %', async () => {
    const host = fakeHost(async () => UPDATE);
    await mount();
    await click('Install and restart');
    host.send({ event: 'Started', data: { contentLength: 1000 } });
    host.send({ event: 'Progress', data: { chunkLength: 125 } });
    host.send({ event: 'Progress', data: {} }); // no length counts as 0
    expect(text()).toContain('Downloading update… 13%');
    expect(bar()).toBe('13%');
    host.send({ event: 'Progress', data: { chunkLength: 2000 } });
    expect(text()).toContain('Downloading update… 100%');
    expect(bar()).toBe('100%');
  });

  it('a failure shows the error with retry, and may then be closed', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const host = fakeHost(async () => UPDATE);
    await mount();
    await click('Install and restart');
    await host.finish(false);
    expect(error).toHaveBeenCalledWith('[updater] install failed:', 'bad signature');
    expect(text()).toContain("The update couldn't be installed. Please try again.");
    await click('Retry');
    expect(text()).toContain('Downloading update…'); // the same update again
    await host.finish(false);
    escape();
    expect(dialog()).toBeNull();
  });

  it('Later hides the prompt for this mount only: signing in again asks again', async () => {
    const check = vi.fn(async () => UPDATE);
    fakeHost(check);
    const root = await mount();
    await click('Later');
    expect(dialog()).toBeNull();
    await act(async () => render(null, root)); // signed out: the layout goes
    await mount(); // signed in again
    expect(check).toHaveBeenCalledTimes(2);
    expect(text()).toContain('Version 1.0.1 is ready to install');
  });
});
