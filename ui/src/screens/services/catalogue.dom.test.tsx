// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import en from '../../../../i18n/en.json';

// A host that records every command and answers from a table (a function may throw).
type Answer = unknown | ((args: Record<string, unknown>) => unknown);
const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
let answers: Record<string, Answer> = {};
window.__GYM_HOST__ = {
  windowLabel: 'main',
  transformCallback: () => 1,
  unregisterCallback: () => {},
  invoke: async (cmd: string, args: unknown) => {
    calls.push({ cmd, args: (args ?? {}) as Record<string, unknown> });
    const answer = answers[cmd];
    return typeof answer === 'function' ? (answer as (a: Record<string, unknown>) => unknown)(args as never) : answer;
  },
};
const { Services } = await import('./Catalogue');
const { AvailabilityEditor } = await import('./Availability');
const { authState, gymState, servicesState } = await import('../../state/stores');
const { catalogue } = await import('../../state/i18n');
import type { ServicesSnapshot } from '../../state/servicesTypes';

const person = (id: string, fullName: string) => ({ id, fullName, email: `${id}@x.test`, phone: null });
function snapshot(): ServicesSnapshot {
  return {
    timezone: 'Europe/Rome',
    currency: 'EUR',
    practitionersCanCollect: false,
    services: [
      {
        id: 's-old',
        name: 'Acupuncture',
        kind: 'individual',
        durationMin: 30,
        price: 20,
        currency: 'EUR',
        active: false,
      },
      { id: 's-yoga', name: 'Yoga therapy', kind: 'group', durationMin: 60, price: 15, currency: 'EUR', capacity: 8 },
      { id: 's-mass', name: 'Massage', kind: 'individual', durationMin: 45, price: 40, currency: 'EUR', capacity: 1 },
    ],
    assignments: [{ id: 'as1', serviceId: 's-mass', practitionerId: 'pia' }],
    availability: [
      { id: 'w2', practitionerId: 'pia', weekday: 1, startTime: '14:00', endTime: '18:00' },
      { id: 'w1', practitionerId: 'pia', weekday: 1, startTime: '09:00', endTime: '13:00' },
    ],
    timeOff: [],
    patients: [],
    appointments: [],
    attendees: [],
    packs: [],
    staff: [
      { profileId: 'pia', role: 'practitioner', status: 'active' },
      { profileId: 'new', role: 'practitioner', status: 'pending' },
      { profileId: 'own', role: 'owner', status: 'active' },
      { profileId: 'ada', role: 'admin', status: 'active' },
      { profileId: 'ada', role: 'practitioner', status: 'active' },
    ],
    members: [],
    profiles: [person('pia', 'Pia Rossi'), person('new', ''), person('own', 'Olga Owner'), person('ada', 'Ada Admin')],
    incomeCategories: [],
  };
}

// The core's texts for the snapshot above: its order, summaries, practitioners, day names and time off.
const WEEK = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const catalogueView = {
  ready: true,
  services: [
    { id: 's-mass', summary: '45 min · €40', practitioners: ['Pia Rossi'] },
    { id: 's-yoga', summary: '60 min · €15 · 8 seats', practitioners: [] },
    { id: 's-old', summary: '30 min · €20', practitioners: [] },
  ],
  practitioners: [
    { id: 'own', name: 'Olga Owner', role: 'owner', pending: false },
    { id: 'ada', name: 'Ada Admin', role: 'admin', pending: false },
    { id: 'pia', name: 'Pia Rossi', role: 'practitioner', pending: false },
    { id: 'new', name: 'new@x.test', role: 'practitioner', pending: true },
  ],
  weekdays: WEEK.map((name, i) => ({ weekday: (i + 1) % 7, name })),
  timeOff: { off1: 'Mon, May 4 09:00 → Mon, May 4 13:00 · Course' },
};

let root: HTMLElement;
const text = () => document.body.textContent ?? '';
const sent = (op: string) => calls.filter((c) => c.cmd === `plugin:servicesStore|${op}`).map((c) => c.args);
const byTestId = <T extends Element>(id: string) => document.querySelector<T>(`[data-testid="${id}"]`)!;
const button = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === label)!;
async function type(selector: string, value: string) {
  const el = document.querySelector<HTMLInputElement | HTMLSelectElement>(selector)!;
  await act(async () => {
    el.value = value;
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
  });
}
async function renderServices() {
  await act(async () => render(<Services />, root));
  await act(async () => new Promise((r) => setTimeout(r, 0)));
}
async function click(el: HTMLElement) {
  await act(async () => el.click());
  await act(async () => new Promise((r) => setTimeout(r, 0)));
}

beforeEach(() => {
  calls.length = 0;
  answers = {
    'plugin:servicesStore|timeZoneOptions': ['Europe/Rome', 'UTC'],
    'plugin:servicesStore|catalogueView': catalogueView,
    'plugin:servicesStore|checkService': {},
    // The core's reading of the typed prices these tests use.
    'plugin:servicesStore|parseAmount': ({ text }: Record<string, unknown>) =>
      ({ '12,50': 12.5, '40': 40 })[text as string] ?? null,
    'plugin:servicesStore|saveService': 's-new',
  };
  catalogue.value = { language: 'en', table: en, fallback: en };
  gymState.value = {
    gym: { id: 'g1' },
    membership: { id: 'm', profileId: 'own', role: 'owner', status: 'active' },
  } as never;
  authState.value = { profile: { id: 'own' } } as never;
  servicesState.value = {
    gymId: 'g1',
    viewer: null,
    snapshot: snapshot(),
    loading: false,
    error: null,
    rejections: [],
    patientNotes: {},
    patientConsents: {},
    noteProfileNames: {},
  };
  root = document.createElement('div');
  document.body.appendChild(root);
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
});

describe('Services', () => {
  it("lists the services in the core's order with its summaries, and their practitioners", async () => {
    await act(async () => render(<Services />, root));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(sent('load')).toEqual([{ gymId: 'g1', viewer: { role: 'owner', userId: 'own' } }]);
    const cards = [...document.querySelectorAll('[data-testid="service-card"]')].map((c) => c.textContent);
    expect(cards.map((c) => c?.match(/^(Acupuncture|Massage|Yoga therapy)/)?.[1])).toEqual([
      'Massage',
      'Yoga therapy',
      'Acupuncture',
    ]);
    expect(cards[0]).toContain('45 min · €40');
    expect(cards[0]).toContain('Pia Rossi');
    expect(cards[1]).toContain('60 min · €15 · 8 seats');
    expect(cards[1]).toContain('No practitioner assigned yet');
    expect(cards[2]).toContain('Retired');
    expect(document.querySelectorAll('.service-card.is-retired')).toHaveLength(1);

    await click(document.querySelectorAll<HTMLButtonElement>('[data-testid="service-toggle-active"]')[2]);
    expect(sent('setServiceActive')).toEqual([{ serviceId: 's-old', active: true }]);

    // The zone select offers the core's list; a choice goes to the core, which checks and saves it.
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    const zone = document.querySelector<HTMLSelectElement>('#services-timezone')!;
    expect([...zone.options].map((o) => o.value)).toEqual(['Europe/Rome', 'UTC']);
    await type('#services-timezone', 'UTC');
    expect(sent('setTimezone')).toEqual([{ zone: 'UTC' }]);
    expect(calls.filter((c) => c.cmd === 'plugin:gymStore|setGymTimezone')).toEqual([]);

    // A zone the core refuses shows its message and keeps the screen.
    answers['plugin:servicesStore|setTimezone'] = () => {
      throw { userMessage: 'Invalid time zone: Mars/Base' };
    };
    await type('#services-timezone', 'UTC');
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(document.querySelector('[role="alert"]')?.textContent).toBe('Invalid time zone: Mars/Base');
    expect(byTestId('services-screen')).not.toBeNull();
  });

  it("shows the core's field messages, hides seats for an individual service and saves, then assigns", async () => {
    await renderServices();
    await click(byTestId('services-new'));
    expect(text()).toContain('Ada Admin');
    expect(text()).toContain('(Invited)');

    await type('#service-name', 'Reiki');
    await type('#service-kind', 'group');
    await type('#service-seats', '0');
    answers['plugin:servicesStore|checkService'] = { capacity: 'services.validation.capacityRange' };
    await click(byTestId('service-save'));
    expect(text()).toContain('Capacity must be a whole number between 1 and 500.');
    expect(sent('saveService')).toEqual([]);

    answers['plugin:servicesStore|checkService'] = {};
    await type('#service-kind', 'individual');
    expect(document.querySelector('#service-seats')).toBeNull();
    await type('#service-price', '12,50 €');
    expect(document.querySelector<HTMLInputElement>('#service-price')!.value).toBe('12,50');
    const pia = [...document.querySelectorAll('label')].find((l) => l.textContent === 'Pia Rossi')!;
    await click(pia.querySelector('input')!);
    await click(byTestId('service-save'));
    expect(sent('saveService')).toEqual([
      {
        id: null,
        name: 'Reiki',
        description: null,
        kind: 'individual',
        durationMin: 45,
        price: 12.5,
        capacity: 1,
        color: null,
      },
    ]);
    expect(sent('assignPractitioner')).toEqual([{ serviceId: 's-new', practitionerId: 'pia' }]);
    expect(document.querySelector('[data-testid="service-dialog"]')).toBeNull();
  });

  it('keeps the dialog open with the message under the description when the save is refused', async () => {
    await renderServices();
    await click(button('Edit'));
    answers['plugin:servicesStore|saveService'] = () => {
      throw { userMessage: 'Use at most 2000 characters.', field: 'description' };
    };
    const pia = [...document.querySelectorAll('label')].find((l) => l.textContent === 'Pia Rossi')!;
    expect(pia.querySelector('input')!.checked).toBe(true);
    await click(byTestId('service-save'));
    expect(document.querySelector('#service-description-error')?.textContent).toBe('Use at most 2000 characters.');
    expect(byTestId('service-dialog')).not.toBeNull();

    answers['plugin:servicesStore|saveService'] = 's-mass';
    await click(pia.querySelector('input')!);
    await click(byTestId('service-save'));
    expect(sent('saveService').at(-1)).toMatchObject({ id: 's-mass', name: 'Massage' });
    expect(sent('unassignPractitioner')).toEqual([{ assignmentId: 'as1' }]);
  });

  it('lists the owner and administrators beside the practitioners, once each, pending invitees marked', async () => {
    await renderServices();
    await click(byTestId('services-tab-practitioners'));
    const cards = [...document.querySelectorAll('[data-testid="practitioner-card"]')].map((c) => c.textContent ?? '');
    expect(cards).toHaveLength(4);
    expect(cards[0]).toMatch(/^Olga OwnerOwner/);
    expect(cards[1]).toMatch(/^Ada AdminAdmin/);
    expect(cards[2]).toMatch(/^Pia RossiPractitioner1 services · 2 weekly windows · 0 time off/);
    expect(cards[3]).toMatch(/^new@x.testPractitionerInvited/);
    expect(byTestId('services-invite')).not.toBeNull();
  });
});

describe('AvailabilityEditor', () => {
  it("lists the core's week from Monday, adds hours with the inputs kept, and shows a refusal", async () => {
    const withOff = snapshot();
    withOff.timeOff = [
      { id: 'off1', practitionerId: 'pia', startsAt: 1, endsAt: 2, reason: 'Course' },
      { id: 'off2', practitionerId: 'ada', startsAt: 1, endsAt: 2, reason: null },
    ] as never;
    await act(async () => render(<AvailabilityEditor practitionerId="pia" snapshot={withOff} />, root));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    const days = [...document.querySelectorAll('.availability-day-name')].map((d) => d.textContent);
    expect(days).toEqual(['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday']);
    expect(byTestId('availability-day-1').textContent).toBe('Monday09:00 – 13:0014:00 – 18:00');
    expect(byTestId('availability-day-2').textContent).toContain('Not available');
    expect([...document.querySelectorAll('[data-testid="time-off-row"]')].map((r) => r.textContent)).toEqual([
      'Mon, May 4 09:00 → Mon, May 4 13:00 · Course',
    ]);

    await type('#availability-weekday', '2');
    await click(byTestId('availability-add-window'));
    expect(sent('addAvailability')).toEqual([
      { practitionerId: 'pia', weekday: 2, startTime: '09:00', endTime: '13:00' },
    ]);
    expect(document.querySelector<HTMLInputElement>('#availability-from')!.value).toBe('09:00');

    answers['plugin:servicesStore|addTimeOffLocal'] = () => {
      throw { userMessage: 'Pick a date and time.' };
    };
    await type('#time-off-from', '2026-05-04T09:00');
    await click(byTestId('availability-add-time-off'));
    expect(byTestId('availability-error').textContent).toBe('Pick a date and time.');
    expect(sent('addTimeOffLocal')).toEqual([{ practitionerId: 'pia', from: '2026-05-04T09:00', to: '', reason: '' }]);
    expect(document.querySelector<HTMLInputElement>('#time-off-from')!.value).toBe('2026-05-04T09:00');
  });
});
