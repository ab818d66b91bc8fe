// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import type { PatientDetail, PatientsView } from '../../state/servicesTypes';

// The core as this screen talks to it: each command answers from `answers`.
const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
let answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
window.__GYM_HOST__ = {
  windowLabel: 'main',
  transformCallback: () => 1,
  unregisterCallback: () => {},
  invoke: async (cmd: string, args: unknown) => {
    const a = (args ?? {}) as Record<string, unknown>;
    calls.push({ cmd, args: a });
    const op = cmd.replace('plugin:servicesStore|', '');
    return answers[op] ? answers[op](a) : null;
  },
};
const { Patients } = await import('./Patients');
const { ToastProvider } = await import('../../kit');
const { authState, gymState, servicesState } = await import('../../state/stores');

const tick = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const text = () => document.body.textContent ?? '';
const byTestId = <T extends Element = HTMLElement>(id: string) => document.querySelector<T>(`[data-testid="${id}"]`);
const type = (el: HTMLInputElement | HTMLTextAreaElement, value: string) =>
  act(() => {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });

const list: PatientsView = {
  ready: true,
  hasPatients: true,
  rows: [
    {
      id: 'pat1',
      name: 'Eva Ruiz',
      kind: 'external',
      kindLabel: 'Not a member',
      contact: '555-1',
      packs: [
        { id: 'k1', text: '0 of 5 left · Used up', tone: 'neutral' },
        { id: 'k2', text: '3 of 3 left · Unpaid', tone: 'success' },
      ],
      packsSort: 3,
    },
    { id: 'pat2', name: 'Max', kind: 'member', kindLabel: 'Member', contact: 'max@x.test', packs: [], packsSort: null },
  ],
};

const detail: PatientDetail = {
  found: true,
  id: 'pat1',
  name: 'Eva Ruiz',
  kind: 'external',
  kindLabel: 'Not a member',
  contact: '555-1 · eva@x.test',
  receptionNotes: 'Prefers mornings',
  canEdit: true,
  stored: { fullName: 'Eva Ruiz', phone: '12', email: 'eva@x.test', notes: 'Prefers mornings' },
  canSellPack: false,
  categories: [],
  packs: [
    {
      id: 'k2',
      title: 'Any service · 3 of 3 left',
      priceLine: '€90',
      status: 'active',
      statusText: 'Active',
      statusTone: 'success',
      paid: false,
      paidText: 'Unpaid',
      paidTone: 'warning',
      canRegisterPayment: false,
      price: 90,
      currency: 'EUR',
      subject: 'Pack of 3 sessions: Eva Ruiz',
    },
  ],
  sessions: [
    {
      appointmentId: 'a1',
      title: 'Massage · 25 Mar',
      timeLine: '10:00–10:45 · Booked',
      payment: 'pack_available',
      paymentText: 'Uses pack',
    },
  ],
  consent: { visible: true, mayManage: true, active: true, recordedLine: 'Recorded by Ada on 3/20/2024 13:00' },
  notes: {
    visible: true,
    loadable: true,
    mayWrite: true,
    hint: "Shared with the gym's team. You can edit only your own.",
    items: [
      { id: 'n1', meta: '3/20/2024 13:00', body: 'Mine', own: true },
      { id: 'n2', meta: '3/19/2024 09:00 · By Pol', body: 'Theirs', own: false },
    ],
  },
};

function mount() {
  const root = document.createElement('div');
  document.body.appendChild(root);
  act(() =>
    render(
      <ToastProvider>
        <Patients />
      </ToastProvider>,
      root,
    ),
  );
  return root;
}

beforeEach(() => {
  document.body.innerHTML = '';
  calls.length = 0;
  answers = { patientsView: () => list, patientDetail: () => detail };
  gymState.value = { gym: { id: 'g1' }, membership: { role: 'practitioner' } } as never;
  authState.value = { profile: { id: 'p1' } } as never;
  servicesState.value = { snapshot: { timezone: 'Europe/Rome', currency: 'EUR', patients: [{}] } } as never;
});

describe('Patients', () => {
  it('loads the store for the viewer and lists the patients as the core words them', async () => {
    mount();
    await tick();
    expect(calls.find((c) => c.cmd === 'plugin:servicesStore|load')?.args).toEqual({
      gymId: 'g1',
      viewer: { role: 'practitioner', userId: 'p1' },
    });
    expect(text()).toContain('Eva Ruiz');
    expect(text()).toContain('Not a member');
    expect(text()).toContain('0 of 5 left · Used up');
    expect(text()).toContain('max@x.test');
    expect(byTestId('patient-packs')!.querySelectorAll('.badge-success')).toHaveLength(1);

    // The search goes to the core; no match and no patient at all read differently.
    answers.patientsView = (a) => (a.query ? { ready: true, hasPatients: true, rows: [] } : list);
    await type(byTestId<HTMLInputElement>('patients-search')!, 'zzz');
    await tick();
    expect(calls.at(-1)).toEqual({ cmd: 'plugin:servicesStore|patientsView', args: { query: 'zzz' } });
    expect(text()).toContain('services.patient.noResults');
    expect(text()).not.toContain('services.patients.empty.title');

    answers.patientsView = () => ({ ready: true, hasPatients: false, rows: [] });
    await type(byTestId<HTMLInputElement>('patients-search')!, '');
    await tick();
    expect(text()).toContain('services.patients.empty.title');
  });

  it("opens a patient's detail with packs, sessions, the consent and the notes the viewer may touch", async () => {
    mount();
    await tick();
    act(() => document.querySelector<HTMLElement>('tbody tr')!.click());
    await tick();
    const modal = byTestId('patient-detail')!;
    expect(modal.textContent).toContain('555-1 · eva@x.test');
    expect(modal.textContent).toContain('Any service · 3 of 3 left');
    expect(modal.textContent).toContain('Massage · 25 Mar');
    expect(modal.textContent).toContain('Uses pack');
    expect(modal.textContent).toContain('Recorded by Ada');
    expect(byTestId('patient-sell-pack')).toBeNull();
    // The consent and notes are loaded for the patient.
    const ops = calls.map((c) => c.cmd);
    expect(ops).toContain('plugin:servicesStore|loadPatientConsents');
    expect(ops).toContain('plugin:servicesStore|loadPatientNotes');
    // A colleague's note is shown with its author and offers no edit.
    const notes = document.querySelectorAll('[data-testid="patient-note"]');
    expect(notes[0].textContent).toContain('common.edit');
    expect(notes[1].textContent).toContain('By Pol');
    expect(notes[1].textContent).not.toContain('common.edit');

    // A blank note cannot be added; a written one is sent as typed.
    expect(byTestId<HTMLButtonElement>('note-add')!.disabled).toBe(true);
    await type(
      byTestId('note-new')!.querySelector('textarea') ?? byTestId<HTMLTextAreaElement>('note-new')!,
      ' Better ',
    );
    await act(async () => byTestId<HTMLButtonElement>('note-add')!.click());
    expect(calls.at(-1)).toEqual({
      cmd: 'plugin:servicesStore|addPatientNote',
      args: { patientId: 'pat1', body: ' Better ' },
    });
  });

  it('edits a patient: an unchanged phone that breaks the rule is not shown under the field; a changed one is', async () => {
    answers.validatePatientEdit = (a) => (a.phone === a.storedPhone ? {} : { phone: 'services.validation.phoneRange' });
    answers.updatePatient = () => null;
    mount();
    await tick();
    act(() => document.querySelector<HTMLElement>('tbody tr')!.click());
    await tick();
    act(() => byTestId<HTMLButtonElement>('patient-edit')!.click());
    await act(async () => byTestId<HTMLButtonElement>('patient-edit-save')!.click());
    await tick();
    expect(calls.find((c) => c.cmd === 'plugin:servicesStore|updatePatient')?.args).toEqual({
      patientId: 'pat1',
      fullName: 'Eva Ruiz',
      phone: '12',
      email: 'eva@x.test',
      notes: 'Prefers mornings',
    });

    act(() => byTestId<HTMLButtonElement>('patient-edit')!.click());
    await type(byTestId<HTMLInputElement>('patient-edit-phone')!, '1');
    calls.length = 0;
    await act(async () => byTestId<HTMLButtonElement>('patient-edit-save')!.click());
    await tick();
    expect(text()).toContain('services.validation.phoneRange');
    expect(calls.some((c) => c.cmd === 'plugin:servicesStore|updatePatient')).toBe(false);
  });

  it('registers a patient once however often save is pressed, and opens the new detail', async () => {
    let release: (id: string) => void = () => {};
    answers.validatePatientEdit = () => ({});
    answers.createExternalPatient = () => new Promise<string>((r) => (release = r));
    mount();
    await tick();
    act(() => byTestId<HTMLButtonElement>('patients-new')!.click());
    await type(byTestId<HTMLInputElement>('patient-full-name')!, 'Ana');
    await type(byTestId<HTMLInputElement>('patient-phone')!, '555-3');
    await act(async () => {
      byTestId<HTMLButtonElement>('patient-save')!.click();
      byTestId<HTMLButtonElement>('patient-save')!.click();
    });
    await tick();
    const creates = calls.filter((c) => c.cmd === 'plugin:servicesStore|createExternalPatient');
    expect(creates).toHaveLength(1);
    expect(creates[0].args).toEqual({ fullName: 'Ana', phone: '555-3', email: null });
    await act(async () => release('pat1'));
    await tick();
    await tick();
    expect(calls.some((c) => c.cmd === 'plugin:servicesStore|patientDetail' && c.args.patientId === 'pat1')).toBe(true);
    expect(byTestId('patient-detail')).not.toBeNull();
  });

  it("opens a session's appointment over the patient and pays a pack in the agenda's payment dialog", async () => {
    gymState.value = { gym: { id: 'g1' }, membership: { role: 'admin' } } as never;
    answers.patientDetail = () => ({ ...detail, packs: [{ ...detail.packs![0], canRegisterPayment: true }] });
    answers.appointmentDetail = (a) => ({
      found: true,
      id: a.appointmentId,
      title: 'Massage',
      dayLabel: 'Wed, Mar 25',
      timeRange: '10:00 – 10:45',
      practitionerName: 'Pia',
      location: null,
      priceText: '€40.00',
      attendees: [],
    });
    answers.paymentForm = () => ({
      today: '2024-03-20',
      amountLocked: false,
      categoryEditable: true,
      minDate: null,
      maxDate: null,
      backdateDays: 0,
      categories: [{ id: 'cat-services', label: 'Services' }],
      defaultCategoryId: 'cat-services',
    });
    answers.parseAmount = (a) => (a.text === '90' ? 90 : null);
    mount();
    await tick();
    act(() => document.querySelector<HTMLElement>('tbody tr')!.click());
    await tick();

    act(() => document.querySelector<HTMLElement>('.patient-session')!.click());
    await tick();
    expect(calls.find((c) => c.cmd === 'plugin:servicesStore|appointmentDetail')?.args).toEqual({
      appointmentId: 'a1',
    });
    expect(byTestId('appointment-detail')!.textContent).toContain('Wed, Mar 25 · 10:00 – 10:45');
    expect(byTestId('patient-detail')).not.toBeNull();

    act(() => byTestId<HTMLButtonElement>('pack-register-payment')!.click());
    await tick();
    const dialog = byTestId('payment-dialog')!;
    expect(dialog.textContent).toContain('Pack of 3 sessions: Eva Ruiz');
    expect(byTestId<HTMLInputElement>('payment-amount')!.value).toBe('90');
    await act(async () => byTestId<HTMLButtonElement>('payment-submit')!.click());
    await tick();
    expect(calls.find((c) => c.cmd === 'plugin:servicesStore|registerPackPayment')?.args).toEqual({
      packId: 'k2',
      values: { amount: 90, categoryId: 'cat-services', paidOn: '2024-03-20' },
    });
    expect(byTestId('payment-dialog')).toBeNull();
  });

  it("sells a pack with the core's reading of the form, each message under its field", async () => {
    gymState.value = { gym: { id: 'g1' }, membership: { role: 'admin' } } as never;
    answers.patientDetail = () => ({ ...detail, canSellPack: true });
    answers.paymentForm = () => ({ today: '2024-03-20', categories: [], defaultCategoryId: null });
    answers.checkPackSale = () => ({
      errors: {
        sessionsTotal: 'services.validation.sessionsRange',
        price: 'services.validation.priceRange',
        categoryId: 'services.payment.categoryRequired',
      },
      sessionsTotal: null,
      price: null,
    });
    answers.sellPack = () => 'k9';
    mount();
    await tick();
    act(() => document.querySelector<HTMLElement>('tbody tr')!.click());
    await tick();
    act(() => byTestId<HTMLButtonElement>('patient-sell-pack')!.click());
    await tick();
    await type(byTestId<HTMLInputElement>('pack-sessions')!, '');
    act(() => byTestId<HTMLInputElement>('pack-collect')!.click());
    await act(async () => byTestId<HTMLButtonElement>('pack-sell')!.click());
    await tick();
    const under = (id: string) => document.getElementById(`${id}-error`)?.textContent;
    expect([under('pack-sessions'), under('pack-price'), under('pack-category')]).toEqual([
      'services.validation.sessionsRange',
      'services.validation.priceRange',
      'services.payment.categoryRequired',
    ]);
    expect(under('pack-expires')).toBeUndefined();
    expect(calls.find((c) => c.cmd === 'plugin:servicesStore|checkPackSale')?.args).toEqual({
      sessions: '',
      price: '',
      expiresOn: null,
      collect: true,
      categoryId: null,
    });
    expect(calls.some((c) => c.cmd === 'plugin:servicesStore|sellPack')).toBe(false);

    // A refusal from the sale itself lands under the field it names; the core's numbers are what is sold.
    act(() => byTestId<HTMLInputElement>('pack-collect')!.click());
    answers.checkPackSale = () => ({ errors: {}, sessionsTotal: 5, price: 12.5 });
    answers.sellPack = () => {
      throw { userMessage: 'Pick a valid date.', field: 'expiresOn' };
    };
    await act(async () => byTestId<HTMLButtonElement>('pack-sell')!.click());
    await tick();
    expect(under('pack-expires')).toBe('Pick a valid date.');
    expect(under('pack-sessions')).toBeUndefined();
    expect(calls.find((c) => c.cmd === 'plugin:servicesStore|sellPack')?.args).toEqual({
      patientId: 'pat1',
      serviceId: null,
      sessionsTotal: 5,
      price: 12.5,
      expiresOn: null,
    });
  });

  it("suggests the core's price for the chosen service and the typed sessions", async () => {
    gymState.value = { gym: { id: 'g1' }, membership: { role: 'admin' } } as never;
    servicesState.value = {
      snapshot: { timezone: 'Europe/Rome', currency: 'EUR', patients: [{}], services: [{ id: 's1', name: 'Massage' }] },
    } as never;
    answers.patientDetail = () => ({ ...detail, canSellPack: true });
    answers.paymentForm = () => ({ today: '2024-03-20', categories: [], defaultCategoryId: null });
    answers.packPriceHint = ({ sessions }) => ({ '10': '1', '3': '0.3' })[sessions as string] ?? '';
    mount();
    await tick();
    act(() => document.querySelector<HTMLElement>('tbody tr')!.click());
    await tick();
    act(() => byTestId<HTMLButtonElement>('patient-sell-pack')!.click());
    await tick();
    const price = () => byTestId<HTMLInputElement>('pack-price')!.placeholder;
    expect(price()).toBe('');
    const service = document.querySelector<HTMLSelectElement>('#pack-service')!;
    await act(async () => {
      service.value = 's1';
      service.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await tick();
    expect(price()).toBe('1');
    await type(byTestId<HTMLInputElement>('pack-sessions')!, '3');
    await tick();
    expect(price()).toBe('0.3');
    expect(calls.filter((c) => c.cmd === 'plugin:servicesStore|packPriceHint').map((c) => c.args)).toEqual([
      { serviceId: 's1', sessions: '10' },
      { serviceId: 's1', sessions: '3' },
    ]);
  });
});
