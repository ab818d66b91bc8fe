// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LocationProvider } from 'preact-iso';
import type { DashboardState, GymState } from '../state/types';

// A host that records the commands and answers nothing.
const calls: Array<[string, unknown]> = [];
window.__GYM_HOST__ = {
  windowLabel: 'main',
  transformCallback: () => 1,
  unregisterCallback: () => {},
  invoke: async (cmd: string, args: unknown) => {
    calls.push([cmd, args]);
    return null;
  },
};
const { Dashboard } = await import('./Dashboard');
const { dashboardState, gymState } = await import('../state/stores');

const READY: DashboardState = {
  gymId: 'g1',
  dataReady: true,
  widgets: { adminKpis: true, needsAttention: true, expiringMemberships: true },
  welcome: 'Welcome, Olga',
  subtitle: 'Iron',
  today: '2024-03-21',
  figures: [
    {
      key: 'activeClients',
      labelKey: 'dashboard.kpi.activeClients',
      value: 7,
      valueLabel: '7',
      to: '/clients',
      memberFilter: { status: 'all', search: '' },
    },
    {
      key: 'monthlyBalance',
      labelKey: 'dashboard.kpi.monthlyBalance',
      value: 60,
      valueLabel: '€60',
      to: '/finances',
      memberFilter: null,
    },
  ],
  attention: {
    show: true,
    pendingApprovals: 0,
    overdueMembers: 2,
    dueTodayMembers: 0,
    emptyClassesToday: 1,
    overdueByCurrency: [{ currency: 'EUR', amount: 90 }],
    overdueAmountLabel: '€90',
    rows: [
      {
        key: 'overdue',
        count: 2,
        tone: 'danger',
        status: 'overdue',
        to: '/clients',
        text: '2 members overdue · €90 owed',
      },
      {
        key: 'emptyClasses',
        count: 1,
        tone: 'muted',
        status: null,
        to: '/classes',
        text: '1 class today with no bookings',
      },
    ],
  },
  checklist: {
    show: true,
    steps: [
      { key: 'timetable', done: false, optional: false, text: 'Create your timetable' },
      { key: 'member', done: true, optional: false, text: 'Invite your first member' },
    ],
    completedCount: 1,
    total: 4,
    requiredComplete: false,
    progress: '1 of 4 done',
  },
  upcoming: [
    {
      id: 'i1',
      name: 'Spin',
      date: '2024-03-21',
      startTime: '07:00:00',
      dayLabel: 'Thu, Mar 21',
      timeLabel: '07:00',
      durationLabel: '45m',
    },
  ],
  expiring: [
    {
      profileId: 'p1',
      name: 'Eva',
      expiresAtMs: 0,
      dateLabel: 'Mar 28, 2024',
      status: 'noPlan',
      statusLabel: 'No plan',
    },
  ],
};

function mount() {
  document.body.innerHTML = '';
  const root = document.createElement('div');
  document.body.appendChild(root);
  act(() =>
    render(
      <LocationProvider>
        <Dashboard />
      </LocationProvider>,
      root,
    ),
  );
  return root;
}
const byTestId = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);

describe('Dashboard', () => {
  it('opens the gym and shows skeletons, no checklist and no attention card before the first load settles', () => {
    gymState.value = { gym: { id: 'g1', name: 'Iron' } } as unknown as GymState;
    dashboardState.value = { ...READY, dataReady: false };
    calls.length = 0;
    mount();
    expect(calls).toContainEqual(['plugin:dashboardStore|open', { gymId: 'g1' }]);
    expect(byTestId('kpi-activeClients')!.querySelector('.skeleton')).not.toBeNull();
    expect(byTestId('kpi-activeClients')!.textContent).not.toContain('7');
    expect(byTestId('needs-attention')).toBeNull();
    expect(byTestId('setup-progress')).toBeNull();
    expect(byTestId('upcoming-classes')).toBeNull();
  });

  it("renders the core's figures and texts and opens the roster with the row's filter", async () => {
    gymState.value = { gym: { id: 'g1', name: 'Iron' } } as unknown as GymState;
    dashboardState.value = READY;
    mount();
    const text = document.body.textContent ?? '';
    for (const shown of [
      'Welcome, Olga',
      '€60',
      '2 members overdue · €90 owed',
      '1 of 4 done',
      'Thu, Mar 21 · 07:00',
      '45m',
      'Mar 28, 2024',
      'No plan',
    ])
      expect(text).toContain(shown);
    expect(byTestId('setup-step-member')!.hasAttribute('disabled')).toBe(true);
    expect(byTestId('kpi-activeClients')!.getAttribute('href')).toBe('/clients');

    calls.length = 0;
    await act(async () => byTestId('attention-overdue')!.click());
    expect(calls[0]).toEqual(['plugin:clientStore|setFilter', { status: 'overdue', search: '' }]);
    expect(location.pathname).toBe('/clients');

    await act(async () => byTestId('setup-step-timetable')!.click());
    expect(location.pathname).toBe('/classes');
    expect(history.state).toEqual({ create: true });

    calls.length = 0;
    await act(async () => byTestId('setup-dismiss')!.click());
    expect(calls).toContainEqual(['plugin:dashboardStore|dismissChecklist', { gymId: 'g1' }]);
  });
});
