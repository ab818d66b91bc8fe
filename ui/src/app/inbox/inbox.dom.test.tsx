// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LocationProvider } from 'preact-iso';
import en from '../../../../i18n/en.json';
import { setTransport } from '../../bridge';
import { catalogue } from '../../state/i18n';
import { authState, inboxState } from '../../state/stores';
import type { AuthState, InboxEntry, InboxState } from '../../state/types';
import { InboxBell } from './InboxBell';
import { InboxDrawer } from './InboxDrawer';
import { systemNotifier, type NotificationApi } from './systemNotifications';

const settle = () => new Promise<void>((r) => setTimeout(r, 0));

function entry(id: string, type: string, readAt: number | null, title: string): InboxEntry {
  return { id, type, receivedAt: 1, readAt, title, body: `${title} body`, timeLabel: '6 minutes ago' };
}

function inbox(entries: { today: InboxEntry[]; earlier: InboxEntry[] }): InboxState {
  const groups = (only: (e: InboxEntry) => boolean) =>
    (['today', 'earlier'] as const)
      .map((id) => ({ id, entries: entries[id].filter(only) }))
      .filter((g) => g.entries.length > 0);
  const all = [...entries.today, ...entries.earlier];
  const unread = all.filter((e) => e.readAt === null).length;
  return {
    entries: all,
    unreadCount: unread,
    shownUnreadCount: unread,
    ownerId: 'owner-1',
    badge: unread ? String(unread) : null,
    groups: { all: groups(() => true), unread: groups((e) => e.readAt === null) },
  };
}

// A host that records every command and answers the inbox's "open".
function fakeHost(openAnswer: unknown) {
  const calls: [string, unknown][] = [];
  setTransport({
    transformCallback: () => 1,
    unregisterCallback: () => {},
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'plugin:inboxStore|open') return openAnswer;
      if (cmd === 'plugin:event|listen') return 1;
      return null;
    },
  });
  return calls;
}

async function mountDrawer(onClose = vi.fn()) {
  const root = document.createElement('div');
  document.body.appendChild(root);
  await act(async () =>
    render(
      <LocationProvider>
        <InboxDrawer isOpen onClose={onClose} />
      </LocationProvider>,
      root,
    ),
  );
  await act(settle);
  return onClose;
}

const texts = (selector: string) => [...document.querySelectorAll(selector)].map((e) => e.textContent);
const click = (el: Element | null) =>
  act(async () => {
    (el as HTMLElement).click();
    await settle();
  });

beforeEach(() => {
  catalogue.value = { language: 'en', table: en, fallback: en };
  authState.value = { profile: { id: 'owner-1', email: 'o@example.com' } } as AuthState;
  history.replaceState(null, '', '/');
});
afterEach(() => {
  document.body.innerHTML = '';
  setTransport(null);
  inboxState.value = undefined;
  vi.restoreAllMocks();
});

describe('InboxBell', () => {
  it('shows the badge the core computed, and none without unread', async () => {
    const root = document.createElement('div');
    document.body.appendChild(root);
    const open = vi.fn();
    for (const [badge, shown] of [
      ['99+', '99+'],
      ['7', '7'],
      [null, null],
    ] as const) {
      await act(async () => render(<InboxBell unreadCount={0} badge={badge} label="Open" onClick={open} />, root));
      expect(document.querySelector('[data-testid="inbox-badge"]')?.textContent ?? null).toBe(shown);
    }
    await click(document.querySelector('[data-testid="inbox-bell"]'));
    expect(open).toHaveBeenCalledTimes(1);
    expect(document.querySelector('[data-testid="inbox-bell"]')?.getAttribute('aria-label')).toBe('Open');
  });
});

describe('InboxDrawer', () => {
  it('groups entries into today and earlier, and the unread tab says when all is caught up', async () => {
    fakeHost(null);
    inboxState.value = inbox({
      today: [entry('a', 'membership_request', null, 'New membership request')],
      earlier: [entry('b', 'class_capacity_full', 5, 'Class is full')],
    });
    await mountDrawer();
    expect(texts('.inbox-group-title')).toEqual(['Today', 'Earlier']);
    expect(texts('.inbox-entry-title')).toEqual(['New membership request', 'Class is full']);
    expect(document.querySelectorAll('.inbox-dot')).toHaveLength(1);
    expect(document.querySelector('[data-testid="inbox-unread-count"]')?.textContent).toBe('1 unread');

    await click(document.querySelector('[data-testid="inbox-tab-unread"]'));
    expect(texts('.inbox-group-title')).toEqual(['Today']);

    inboxState.value = inbox({ today: [], earlier: [entry('b', 'class_capacity_full', 5, 'Class is full')] });
    await act(settle);
    expect(document.querySelector('[data-testid="inbox-empty"]')?.textContent).toBe(en.inbox.allCaughtUp);
    expect((document.querySelector('[data-testid="inbox-mark-all"]') as HTMLButtonElement).disabled).toBe(true);

    inboxState.value = inbox({ today: [], earlier: [] });
    await click(document.querySelector('[data-testid="inbox-tab-all"]'));
    expect(document.querySelector('[data-testid="inbox-empty"]')?.textContent).toBe(en.inbox.empty);
  });

  it('opens a membership request on the roster filtered to pending members', async () => {
    const calls = fakeHost({ path: '/clients', clientStatus: 'pending' });
    inboxState.value = inbox({
      today: [entry('a', 'membership_request', null, 'New membership request')],
      earlier: [],
    });
    const onClose = await mountDrawer();
    await click(document.querySelector('[data-testid="inbox-entry"]'));
    const sent = calls.filter(([cmd]) => !cmd.startsWith('plugin:event'));
    expect(sent).toContainEqual(['plugin:inboxStore|open', { userId: 'owner-1', id: 'a' }]);
    expect(sent).toContainEqual(['plugin:clientStore|setFilter', { search: '', status: 'pending' }]);
    expect(onClose).toHaveBeenCalled();
    expect(location.pathname).toBe('/clients');
  });

  it('stays open for an entry without a target', async () => {
    fakeHost(null);
    inboxState.value = inbox({ today: [entry('a', 'unknown', null, 'x')], earlier: [] });
    const onClose = await mountDrawer();
    await click(document.querySelector('[data-testid="inbox-entry"]'));
    expect(onClose).not.toHaveBeenCalled();
    expect(location.pathname).toBe('/');
  });
});

describe('system notifications in the page', () => {
  it('asks once at a time and stays silent after a refusal', async () => {
    const shown: string[] = [];
    let answer: (v: string) => void = () => {};
    const requestPermission = vi.fn(() => new Promise<string>((r) => (answer = r)));
    const api = Object.assign(
      function (this: unknown, title: string) {
        shown.push(title);
      },
      { permission: 'default', requestPermission },
    ) as unknown as NotificationApi;
    const show = systemNotifier(() => api);
    const first = show({ title: 'a', body: '' });
    const second = show({ title: 'b', body: '' });
    answer('denied');
    await Promise.all([first, second]);
    await show({ title: 'c', body: '' });
    expect(requestPermission).toHaveBeenCalledTimes(1);
    expect(shown).toEqual([]);
  });
});
