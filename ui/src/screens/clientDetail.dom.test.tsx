// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LocationProvider, Route, Router } from 'preact-iso';
import en from '../../../i18n/en.json';
import { installRecordingHost } from '../testing/recordingHost';
import type {
  AuthState,
  ClientState,
  FinanceState,
  GymState,
  MemberDetail,
  MemberPayment,
  RoutineState,
  SyncState,
} from '../state/types';

const host = installRecordingHost();
const { ClientDetail } = await import('./ClientDetail');
const { ToastProvider, actionToastStore } = await import('../kit');
const { catalogue } = await import('../state/i18n');
const { authState, clientState, financeState, gymState, routineState, syncState } = await import('../state/stores');
const { callsOf } = host;

const settle = () => act(async () => new Promise<void>((r) => setTimeout(r, 0)));
const text = () => document.body.textContent ?? '';
const byTestId = <T extends HTMLElement = HTMLElement>(id: string) =>
  document.querySelector<T>(`[data-testid="${id}"]`);
const button = (label: string) => {
  const found = [...document.querySelectorAll<HTMLButtonElement>('button')].find(
    (b) => b.textContent?.trim() === label,
  );
  if (!found) throw new Error(`no button "${label}" in: ${text()}`);
  return found;
};
const click = async (el: HTMLElement) => {
  await act(async () => el.click());
  await settle();
};
const type = (el: HTMLInputElement | HTMLTextAreaElement, value: string) =>
  act(() => {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });

/** A promise settled from outside (a slow core answer). */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const refusal = (userMessage: string, field?: string) => ({ kind: 'refusal', userMessage, field });

const PLAN = {
  id: 'plan1',
  gymId: 'g1',
  profileId: 'p1',
  amount: 30,
  currency: 'EUR',
  period: 'monthly' as const,
  cycleStart: '2024-01-10',
  paidThrough: null,
  status: 'active' as const,
  createdAt: null,
  updatedAt: null,
};

function member(
  id: string,
  name: string,
  dues: 'overdue' | 'paused' | 'none' = 'overdue',
  extra: Partial<MemberDetail> = {},
): MemberDetail {
  return {
    found: true,
    client: {
      profile: {
        id,
        email: `${id}@example.test`,
        fullName: name,
        role: 'client',
        avatarUrl: null,
        phone: '+34 600 000 000',
        language: 'en',
        createdAt: null,
        updatedAt: null,
      },
      membership: {
        id: `m-${id}`,
        gymId: 'g1',
        profileId: id,
        role: 'client',
        status: 'active',
        joinedAt: null,
        expiresAt: null,
        createdAt: null,
        updatedAt: null,
      },
      billing: dues === 'none' ? null : { ...PLAN, profileId: id, status: dues === 'paused' ? 'paused' : 'active' },
      paymentStatus: dues === 'none' ? 'noPlan' : dues,
      displayName: name,
      duesForm:
        dues === 'none'
          ? null
          : {
              amountInput: '30',
              amountFieldLabel: 'Amount (EUR)',
              periodStart: '2024-02-10',
              periodStartLabel: '2/10/2024',
            },
    },
    memberSince: 'Member since 1/10/2024 (2 months ago)',
    dues:
      dues === 'none'
        ? null
        : dues === 'paused'
          ? {
              feeLine: '€30 / month',
              stateLine: 'Dues are paused — nothing accrues until they resume.',
              tone: '',
              paused: true,
              canRegister: false,
              daysToNextDue: null,
            }
          : {
              feeLine: '€30 / month',
              stateLine: 'Owes 3 payments · €90 · due since 1/10/2024.',
              tone: 'danger',
              paused: false,
              canRegister: true,
              daysToNextDue: -70,
            },
    activeRoutine: null,
    today: '2024-03-20',
    defaultCurrency: 'EUR',
    ...extra,
  };
}

function payment(i: number): MemberPayment {
  return {
    id: `t${i}`,
    gymId: 'g1',
    categoryId: 'c-membership',
    amount: 10 + i,
    currency: 'EUR',
    description: i === 0 ? 'Towel, "large"' : null,
    clientId: 'p1',
    recordedBy: 'owner',
    transactionDate: '2024-03-01',
    source: 'manual',
    createdAt: '2024-03-01',
    categoryLabel: 'Membership',
    dateLabel: '3/1/2024',
    amountLabel: `€${10 + i}`,
  };
}

const CATEGORIES = [
  {
    id: 'c-membership',
    gymId: 'g1',
    name: 'membership',
    type: 'income' as const,
    isDefault: true,
    sortOrder: 0,
    archived: false,
    createdAt: '',
    label: 'Membership',
    acceptsMember: true,
  },
  {
    id: 'c-rent',
    gymId: 'g1',
    name: 'rent',
    type: 'expense' as const,
    isDefault: true,
    sortOrder: 1,
    archived: false,
    createdAt: '',
    label: 'Rent',
    acceptsMember: false,
  },
];

const roster = (rows: number, loading = false) =>
  ({
    clients: Array.from({ length: rows }, (_, i) => ({
      membership: { status: 'active' },
      profile: { id: `r${i}` },
      displayName: `Row ${i}`,
    })),
    loading,
    loaded: rows > 0,
    deviceToday: '2024-03-20',
  }) as unknown as ClientState;

let root: HTMLDivElement;
async function mount(path = '/clients/p1') {
  history.replaceState(null, '', path);
  root = document.createElement('div');
  document.body.appendChild(root);
  await act(async () =>
    render(
      <LocationProvider>
        <ToastProvider>
          <Router>
            <Route path="/clients/:profileId" component={ClientDetail} />
            <Route default component={() => <p>elsewhere</p>} />
          </Router>
        </ToastProvider>
      </LocationProvider>,
      root,
    ),
  );
  await settle();
}

beforeEach(() => {
  host.calls = [];
  host.answers = {
    'clientStore|memberDetail': (a) => member(String(a.profileId), 'Marta Member'),
    'financeStore|listClientTransactions': () => [],
    'classStore|listMemberBookings': () => [],
  };
  catalogue.value = { language: 'en', table: en, fallback: en };
  authState.value = { profile: { id: 'owner', email: 'o@example.test' } } as unknown as AuthState;
  gymState.value = { gym: { id: 'g1', name: 'Iron', currency: 'EUR' } } as unknown as GymState;
  clientState.value = roster(3);
  financeState.value = {
    categories: CATEGORIES,
    duesCategories: [{ id: 'c-membership', label: 'Membership' }],
    defaultDuesCategoryId: 'c-membership',
    preferredMemberCategoryId: 'c-membership',
    todayUtc: '2024-03-20',
  } as unknown as FinanceState;
  routineState.value = { routines: [], templates: [] } as unknown as RoutineState;
  syncState.value = { lastSyncAt: 1 } as unknown as SyncState;
});
afterEach(() => {
  render(null, root);
  document.body.innerHTML = '';
  actionToastStore.dismiss();
  vi.restoreAllMocks();
});

describe('ClientDetail', () => {
  it('shows the skeleton while the roster loads, then the not-found text', async () => {
    clientState.value = roster(0);
    const load = deferred<null>();
    host.answers['clientStore|loadClients'] = () => load.promise;
    host.answers['clientStore|memberDetail'] = () => ({ found: false });
    await mount('/clients/gone');
    expect(byTestId('client-detail-skeleton')).not.toBeNull();
    expect(callsOf('clientStore|loadClients')).toEqual([{ gymId: 'g1' }]);

    await act(async () => load.resolve(null));
    await settle();
    expect(byTestId('client-detail-skeleton')).toBeNull();
    expect(byTestId('client-detail-not-found')).not.toBeNull();
    expect(text()).toContain('Client not found in this gym.');
    await click(button('Back'));
    expect(location.pathname).toBe('/clients');
  });

  it('retries only the failed initial loads, and only after a completed sync', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let routineFailures = 1;
    host.answers['routineStore|loadForGym'] = () =>
      routineFailures-- > 0 ? Promise.reject(new Error('offline')) : Promise.resolve(null);
    await mount();
    // The roster already holds rows: the member load counts as done.
    expect(callsOf('clientStore|loadClients')).toEqual([]);
    expect(callsOf('routineStore|loadForGym')).toHaveLength(1);
    expect(callsOf('financeStore|loadCategories')).toHaveLength(1);
    expect(warn).toHaveBeenCalledWith('[ClientDetail] routines load failed, will retry on sync:', expect.any(Error));

    // A re-render without a new sync does not retry.
    clientState.value = roster(4);
    await settle();
    expect(callsOf('routineStore|loadForGym')).toHaveLength(1);

    for (const at of [2, 3]) {
      syncState.value = { lastSyncAt: at } as unknown as SyncState;
      await settle();
    }
    expect(callsOf('routineStore|loadForGym')).toHaveLength(2);
    expect(callsOf('financeStore|loadCategories')).toHaveLength(1);
  });

  it.each([
    [8, false],
    [9, true],
  ])("shows the core's lines and %i fetched payments (toggle: %s)", async (count, toggle) => {
    host.answers['financeStore|listClientTransactions'] = (a) =>
      Array.from({ length: Math.min(count, Number(a.limit)) }, (_, i) => payment(i));
    await mount();
    for (const shown of [
      'Marta Member',
      'p1@example.test',
      '+34 600 000 000',
      'Member since 1/10/2024 (2 months ago)',
      'No active routine yet.',
      'This member has not booked any class yet.',
    ])
      expect(text()).toContain(shown);
    expect(byTestId('dues-fee')!.textContent).toBe('€30 / month');
    expect(byTestId('dues-state')!.textContent).toBe('Owes 3 payments · €90 · due since 1/10/2024.');
    expect(byTestId('dues-state')!.className).toBe('text-danger');
    expect(callsOf('financeStore|listClientTransactions')).toEqual([{ gymId: 'g1', clientId: 'p1', limit: 9 }]);
    expect(callsOf('classStore|listMemberBookings')).toEqual([{ gymId: 'g1', profileId: 'p1', limit: 9 }]);

    const rows = () => document.querySelectorAll('[data-testid="payment-row"]');
    expect(rows()).toHaveLength(8);
    expect(rows()[0].textContent).toBe('Membership 3/1/2024 · Towel, "large" €10');
    expect(byTestId('history-toggle') !== null).toBe(toggle);
    if (!toggle) return;

    await click(byTestId('history-toggle')!);
    expect(callsOf('financeStore|listClientTransactions').at(-1)).toEqual({ gymId: 'g1', clientId: 'p1', limit: 500 });
    expect(rows()).toHaveLength(9);
    expect(byTestId('history-toggle')!.textContent).toBe('Show less');
    await click(byTestId('history-toggle')!);
    expect(rows()).toHaveLength(8);
    expect(byTestId('history-toggle')!.textContent).toBe('See all');
  });

  it('applies only the newest activity request', async () => {
    const slow = deferred<MemberPayment[]>();
    host.answers['financeStore|listClientTransactions'] = () => slow.promise;
    await mount();
    // A mutation reloads the activity while the first answer is still out.
    host.answers['financeStore|listClientTransactions'] = () => [payment(0), payment(1)];
    await click(button('Pause'));
    expect(document.querySelectorAll('[data-testid="payment-row"]')).toHaveLength(2);
    await act(async () => slow.resolve(Array.from({ length: 9 }, (_, i) => payment(i))));
    await settle();
    expect(document.querySelectorAll('[data-testid="payment-row"]')).toHaveLength(2);
    expect(byTestId('history-toggle')).toBeNull();
  });

  it.each([
    ['an active plan', 'overdue' as const, 'Pause', true, false],
    ['a paused plan', 'paused' as const, 'Resume', false, true],
  ])('on %s offers %s and sends the flip', async (_, dues, label, paused, registerDisabled) => {
    host.answers['clientStore|memberDetail'] = () => member('p1', 'Marta Member', dues);
    await mount();
    expect(byTestId<HTMLButtonElement>('dues-register')!.disabled).toBe(registerDisabled);
    const before = callsOf('financeStore|listClientTransactions').length;
    await click(button(label));
    expect(callsOf('clientStore|setDuesPaused')).toEqual([{ gymId: 'g1', profileId: 'p1', paused }]);
    expect(callsOf('financeStore|listClientTransactions').length).toBe(before + 1);
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });

  it("shows a refused dues action's message in the card and frees the buttons", async () => {
    host.answers['clientStore|setDuesPaused'] = () => Promise.reject(refusal('The dues plan is still being sent.'));
    await mount();
    await click(button('Pause'));
    expect(document.querySelector('[role="alert"]')!.textContent).toBe('The dues plan is still being sent.');
    expect(button('Pause').disabled).toBe(false);
    expect(button('Remove dues').disabled).toBe(false);
  });

  it('removes the plan only after the confirmation', async () => {
    await mount();
    await click(button('Remove dues'));
    expect(text()).toContain('Remove this dues plan?');
    expect(callsOf('clientStore|removeDuesPlan')).toEqual([]);
    const dialog = document.querySelector<HTMLElement>('[role="dialog"]')!;
    const confirm = [...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Remove dues')!;
    host.answers['clientStore|memberDetail'] = () => member('p1', 'Marta Member', 'none');
    await click(confirm);
    expect(callsOf('clientStore|removeDuesPlan')).toEqual([{ gymId: 'g1', profileId: 'p1' }]);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(text()).toContain('Set up dues');
  });

  it('registers a dues payment through the dialog, tells it and reloads', async () => {
    host.answers['clientStore|registerDuesPayment'] = () => ({ amountLabel: '€45', transactionDate: '2024-03-18' });
    await mount();
    await click(byTestId('dues-register')!);
    expect(byTestId<HTMLInputElement>('dues-amount')!.value).toBe('30');
    await type(byTestId<HTMLInputElement>('dues-amount')!, '45');
    await type(byTestId<HTMLInputElement>('dues-paid-on')!, '2024-03-18');
    const reloadsBefore = callsOf('clientStore|memberDetail').length;
    await click(byTestId('dues-register-confirm')!);
    expect(callsOf('clientStore|registerDuesPayment')).toEqual([
      {
        gymId: 'g1',
        profileId: 'p1',
        payment: { categoryId: 'c-membership', amount: '45', transactionDate: '2024-03-18' },
      },
    ]);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(actionToastStore.toast?.message).toContain('€45');
    expect(callsOf('clientStore|memberDetail').length).toBeGreaterThan(reloadsBefore);

    // The action opens the payment's month in the ledger.
    await act(async () => actionToastStore.runAction());
    await settle();
    expect(callsOf('financeStore|setCurrentMonth')).toEqual([{ date: '2024-03-18' }]);
    expect(location.pathname).toBe('/finances');
  });

  it('keeps the payment dialog open with the field error the core names', async () => {
    host.answers['clientStore|registerDuesPayment'] = () =>
      Promise.reject(refusal('Enter an amount greater than zero.', 'amount'));
    await mount();
    await click(byTestId('dues-register')!);
    await type(byTestId<HTMLInputElement>('dues-amount')!, '0');
    await click(byTestId('dues-register-confirm')!);
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
    expect(text()).toContain('Enter an amount greater than zero.');
    expect(actionToastStore.toast).toBeNull();
  });

  it('sets up dues for a member without a plan, with the first payment in the default category', async () => {
    host.answers['clientStore|memberDetail'] = () => member('p1', 'Marta Member', 'none');
    host.answers['clientStore|saveDuesPlan'] = () => ({ firstPayment: 'queued' });
    await mount();
    expect(text()).toContain('This gym charges this member nothing.');
    await click(button('Set up dues'));
    expect(byTestId<HTMLInputElement>('dues-plan-currency')!.value).toBe('EUR');
    expect(byTestId<HTMLInputElement>('dues-plan-cycle-start')!.value).toBe('2024-03-20');
    await type(byTestId<HTMLInputElement>('dues-plan-amount')!, '30');
    await click(byTestId('dues-plan-save')!);
    expect(callsOf('clientStore|saveDuesPlan')).toEqual([
      {
        gymId: 'g1',
        profileId: 'p1',
        values: { amount: '30', currency: 'EUR', period: 'monthly', cycleStart: '2024-03-20' },
        firstPayment: { categoryId: 'c-membership' },
      },
    ]);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it('records a one-off payment locked to income and to this member', async () => {
    host.answers['financeStore|recordTransaction'] = () => null;
    await mount();
    await click(byTestId('one-off-payment')!);
    const category = document.querySelector<HTMLSelectElement>('#transaction-category')!;
    expect([...category.options].map((o) => o.value).filter(Boolean)).toEqual(['c-membership']);
    await type(document.querySelector<HTMLInputElement>('#transaction-amount')!, '25');
    await type(document.querySelector<HTMLTextAreaElement>('#transaction-description')!, 'Towel');
    host.answers['financeStore|listClientTransactions'] = () => [payment(0)];
    await click(byTestId('transaction-save')!);
    expect(callsOf('financeStore|recordTransaction')).toEqual([
      {
        gymId: 'g1',
        values: {
          categoryId: 'c-membership',
          amount: '25',
          currency: 'EUR',
          description: 'Towel',
          clientId: 'p1',
          transactionDate: '2024-03-20',
        },
      },
    ]);
    expect(text()).toContain('Payment from Marta Member registered');
    expect(document.querySelectorAll('[data-testid="payment-row"]')).toHaveLength(1);
  });

  it('refuses a payment without a signed-in profile and keeps the dialog open', async () => {
    authState.value = { profile: null } as unknown as AuthState;
    await mount();
    await click(byTestId('one-off-payment')!);
    await type(document.querySelector<HTMLInputElement>('#transaction-amount')!, '25');
    await click(byTestId('transaction-save')!);
    expect(callsOf('financeStore|recordTransaction')).toEqual([]);
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
    expect(document.querySelector('[role="dialog"] [role="alert"]')).not.toBeNull();
  });

  it("never shows one member's card while another member is opened", async () => {
    await mount('/clients/p1');
    expect(text()).toContain('Marta Member');
    const lateP1 = deferred<MemberDetail>();
    const p2 = deferred<MemberDetail>();
    host.answers['clientStore|memberDetail'] = (a) => (a.profileId === 'p2' ? p2.promise : lateP1.promise);
    // The roster changes (a reload of p1 goes out), then p2 is opened.
    clientState.value = roster(3);
    await settle();
    await act(async () => {
      history.pushState(null, '', '/clients/p2');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await settle();
    expect(text()).not.toContain('Marta Member');
    expect(byTestId('client-detail-skeleton')).not.toBeNull();

    await act(async () => p2.resolve(member('p2', 'Pablo Other')));
    await settle();
    expect(text()).toContain('Pablo Other');
    await act(async () => lateP1.resolve(member('p1', 'Marta Member')));
    await settle();
    expect(text()).toContain('Pablo Other');
    expect(text()).not.toContain('Marta Member');
  });
});
