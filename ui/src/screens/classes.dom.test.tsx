// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LocationProvider } from 'preact-iso';
import en from '../../../i18n/en.json';
import { installRecordingHost } from '../testing/recordingHost';
import type { ClassInstance, ClassState, ClientState, GymState } from '../state/types';

const host = installRecordingHost();
const { Classes } = await import('./Classes');
const { ToastProvider } = await import('../kit');
const { catalogue } = await import('../state/i18n');
const { classState, clientState, gymState } = await import('../state/stores');
const { callsOf } = host;

const settle = () => act(async () => new Promise<void>((r) => setTimeout(r, 0)));
const byTestId = <T extends HTMLElement = HTMLElement>(id: string) =>
  document.querySelector<T>(`[data-testid="${id}"]`)!;
const type = (el: HTMLInputElement, value: string) =>
  act(() => {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });

/**
 * Enter in a text field as the browser handles it (implicit submission): the
 * field's form is submitted through its first submit button, unless that button
 * is disabled. A field outside any form does nothing.
 */
async function pressEnter(field: HTMLInputElement) {
  await act(async () => {
    const form = field.form;
    const button = form?.querySelector<HTMLButtonElement>('button[type="submit"], input[type="submit"]');
    if (button && !button.disabled) button.click();
  });
  await settle();
}

const WEEK = '2024-03-18';
const instance: ClassInstance = {
  id: 'i1',
  templateId: null,
  gymId: 'g1',
  name: 'Spinning',
  date: '2024-03-19',
  startTime: '18:00:00',
  durationMin: 45,
  instructorId: null,
  instructorName: null,
  location: 'Room A',
  maxCapacity: null,
  status: 'scheduled',
  notes: null,
  createdAt: '',
  updatedAt: '',
  bookedCount: 0,
  occupancy: { booked: 0, capacity: null, full: false },
  attendanceOpen: false,
  isToday: false,
  dateLabel: '3/19/2024',
};

let root: HTMLDivElement;
async function mount() {
  root = document.createElement('div');
  document.body.appendChild(root);
  await act(async () =>
    render(
      <LocationProvider>
        <ToastProvider>
          <Classes />
        </ToastProvider>
      </LocationProvider>,
      root,
    ),
  );
  await settle();
}

beforeEach(() => {
  host.calls = [];
  host.answers = { 'classStore|createSeries': () => ({ materialized: true }) };
  catalogue.value = { language: 'en', table: en, fallback: en };
  gymState.value = { gym: { id: 'g1', name: 'Iron', currency: 'EUR' } } as unknown as GymState;
  clientState.value = { clients: [] } as unknown as ClientState;
  classState.value = {
    gymId: 'g1',
    templates: [],
    instancesByWeek: { [WEEK]: [instance] },
    weekDays: { [WEEK]: [0, 1, 2, 3, 4, 5, 6].map((d) => ({ date: `2024-03-${18 + d}`, label: '', isToday: false })) },
    materializedTemplateIdsByWeek: {},
    missingByWeek: {},
    bookingsByInstance: {},
    loading: false,
    error: null,
    today: '2024-03-18',
    currentWeek: WEEK,
    nextWeek: '2024-03-25',
  } as ClassState;
});
afterEach(() => {
  render(null, root);
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

describe('Classes dialogs', () => {
  it('Enter in the new-class form saves the class, once, with what was typed', async () => {
    await mount();
    await act(async () => byTestId('new-class').click());
    await type(byTestId<HTMLInputElement>('class-name'), 'Pilates');
    await type(byTestId<HTMLInputElement>('class-capacity'), '12');
    await pressEnter(byTestId<HTMLInputElement>('class-capacity'));

    const created = callsOf('classStore|createSeries');
    expect(created).toHaveLength(1);
    expect(created[0]).toMatchObject({
      gymId: 'g1',
      weekDate: WEEK,
      input: { name: 'Pilates', maxCapacity: '12', startTime: '09:00', durationMin: '60' },
    });
    expect(document.querySelector('[data-testid="class-form"]')).toBeNull();
  });

  it('Enter in the class dialog saves the class; a refusal stays in the open dialog', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    host.answers['classStore|needsSeriesScope'] = () => false;
    host.answers['classStore|saveInstance'] = () =>
      Promise.reject({ kind: 'refusal', userMessage: 'The class has already ended.' });
    await mount();
    await act(async () => byTestId('edit-instance').click());
    const place = byTestId<HTMLInputElement>('instance-location');
    await type(place, 'Room B');
    await pressEnter(place);

    expect(callsOf('classStore|saveInstance')).toEqual([
      {
        instanceId: 'i1',
        next: { instructorId: null, instructorName: null, location: 'Room B' },
        notes: null,
        scope: 'this',
      },
    ]);
    expect(byTestId('instance-error').textContent).toBe('The class has already ended.');
  });
});
