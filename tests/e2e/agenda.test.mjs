// The agenda from end to end: two copies of gym-desktop in browser mode (the
// owner's and a practitioner's, each with its own config folder) against the
// stand-in backend. The practitioner sees only their own appointments, books
// into a free slot offline and finds the booking on the backend after the
// cycle; a booking typed outside their hours is refused after the sync,
// disappears and leaves a notice until dismissed; two devices booking one
// slot: one wins and the other gets the slot-taken notice; a pack sold by the
// owner is consumed by an attendance mark and restored by its undo; and a
// session payment taken by the practitioner reaches the owner's ledger.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, outputDir, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, step } from './shell_support.mjs';

const env = backendEnv();
const ZONE = 'Europe/Madrid';

const sql = sqlFor(env);

/** The gym's calendar day `days` from today, and its weekday (0 = Sunday). */
function gymDay(days) {
  const today = new Intl.DateTimeFormat('en-CA', { timeZone: ZONE }).format(new Date());
  const d = new Date(`${today}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + days);
  return { key: d.toISOString().slice(0, 10), weekday: d.getUTCDay(), today };
}
function mondayOf(key) {
  const d = new Date(`${key}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() - ((d.getUTCDay() + 6) % 7));
  return d.toISOString().slice(0, 10);
}

async function call(page, cmd, args) {
  const answer = await invokeFromPage(page, `plugin:servicesStore|${cmd}`, args);
  if (!answer.ok) throw new Error(`${cmd}: ${JSON.stringify(answer.error)}`);
  return answer.result;
}
const syncNow = (page) => invokeFromPage(page, 'plugin:syncStore|syncNow');
const online = (page, on) => invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: on });

describe('agenda', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let owner;
  let prac;
  let gymId;
  let ownerApp;
  let pracApp;
  let ownerBrowser;
  let pracBrowser;
  let serviceId;
  const day = gymDay(3);

  before(async () => {
    owner = await createAccount(env, { fullName: 'Olivia Owner' });
    prac = await createAccount(env, { fullName: 'Pia Practitioner', role: 'practitioner' });
    gymId = createGym(env, owner.id, { name: 'Clinic Gym', members: [{ id: prac.id, role: 'practitioner' }] });
    sql(`update public.gyms set practitioners_can_collect_payments = true where id = '${gymId}'`);
    ownerApp = await startApp();
    pracApp = await startApp();
    ownerBrowser = await launchBrowser({ locale: 'en-US' });
    pracBrowser = await launchBrowser({ locale: 'en-US' });
  });

  after(async () => {
    await ownerBrowser?.close();
    await pracBrowser?.close();
    await ownerApp?.stop();
    await pracApp?.stop();
  });

  const agendaItems = (page) => page.getByTestId('agenda-item');
  const backendAppointments = (where) =>
    Number(sql(`select count(*) from public.gym_service_appointments where gym_id = '${gymId}' and ${where}`));

  /** Opens the agenda's week view on the week of the test day. */
  async function showTestWeek(page, origin) {
    await page.goto(`${origin}/agenda`);
    await page.getByTestId('agenda-screen').waitFor({ timeout: 30000 });
    await page.getByTestId('agenda-view-week').click();
    await page.getByTestId('agenda-week-grid').waitFor();
    if (mondayOf(day.key) !== mondayOf(day.today)) await page.getByTestId('agenda-next').click();
    await page.getByTestId('agenda-week-day').first().waitFor();
  }

  /** Books through the dialog: a free slot or a typed time, and a patient. */
  async function bookInDialog(page, { slot, time, external, existing }) {
    await page.getByTestId('agenda-new').click();
    const dialog = page.getByTestId('booking-dialog');
    await dialog.waitFor();
    await page.getByTestId('booking-date').fill(day.key);
    if (slot) await dialog.getByTestId('booking-slot').filter({ hasText: slot }).click();
    if (time) await page.getByTestId('booking-time').fill(time);
    if (external) {
      await page.getByTestId('patient-tab-external').click();
      await page.getByTestId('patient-full-name').fill(external.fullName);
      await page.getByTestId('patient-phone').fill(external.phone);
    }
    if (existing) {
      await page.getByTestId('patient-search').fill(existing);
      await page.getByTestId('patient-option').filter({ hasText: existing }).click();
    }
    await page.getByTestId('booking-submit').click();
    await dialog.waitFor({ state: 'detached' });
  }

  test('owner sets up; the practitioner books, is refused, loses a race, consumes a pack and takes a payment', async () => {
    const op = ownerBrowser.page;
    const pp = pracBrowser.page;

    await step(op, 'owner-setup', async () => {
      await op.goto(ownerApp.url);
      await signIn(op, owner);
      await op.goto(`${ownerApp.origin}/agenda`);
      await op.getByTestId('agenda-screen').waitFor({ timeout: 30000 });
      serviceId = await call(op, 'saveService', { name: 'Massage', kind: 'individual', durationMin: 60, price: 40, capacity: 1 });
      for (const who of [prac.id, owner.id]) {
        await call(op, 'assignPractitioner', { serviceId, practitionerId: who });
        await call(op, 'addAvailability', { practitionerId: who, weekday: day.weekday, startTime: '09:00', endTime: '13:00' });
      }
      // The owner's own appointment, which the practitioner must not see.
      const start = (await call(op, 'bookingOptions', { serviceId, practitionerId: owner.id, date: day.key, time: '09:00' }))
        .customStart;
      await call(op, 'createAppointment', {
        serviceId,
        practitionerId: owner.id,
        startsAt: start,
        patient: { kind: 'external', fullName: 'Olga Outside', phone: '555-0100' },
        location: null,
      });
      await syncNow(op);
      await syncNow(op);
      assert.equal(backendAppointments(`practitioner_id = '${owner.id}'`), 1);
    });

    await step(pp, 'practitioner-sees-own', async () => {
      await pp.goto(pracApp.url);
      await signIn(pp, prac);
      await pp.waitForURL('**/agenda');
      await syncNow(pp);
      await showTestWeek(pp, pracApp.origin);
      assert.equal(await agendaItems(pp).count(), 0, "the owner's appointment is not shown to the practitioner");
    });

    await step(pp, 'offline-booking', async () => {
      await online(pp, false);
      await bookInDialog(pp, { slot: '09:00', external: { fullName: 'Pablo Patient', phone: '555-0101' } });
      await agendaItems(pp).filter({ hasText: 'Pablo Patient' }).waitFor();
      assert.equal(backendAppointments(`practitioner_id = '${prac.id}'`), 0, 'nothing reached the backend offline');
      await online(pp, true);
      await syncNow(pp);
      await syncNow(pp);
      assert.equal(backendAppointments(`practitioner_id = '${prac.id}' and status = 'scheduled'`), 1);
      assert.equal(sql(`select full_name from public.gym_service_patients where gym_id = '${gymId}' and full_name = 'Pablo Patient'`), 'Pablo Patient');
    });

    await step(pp, 'refused-outside-hours', async () => {
      await online(pp, false);
      await bookInDialog(pp, { time: '18:00', existing: 'Pablo' });
      await agendaItems(pp).filter({ hasText: '18:00' }).waitFor();
      await online(pp, true);
      await syncNow(pp);
      await syncNow(pp);
      const notice = pp.getByTestId('service-rejection');
      await notice.waitFor();
      assert.match(await notice.textContent(), /A booking was not saved\./);
      await agendaItems(pp).filter({ hasText: '18:00' }).waitFor({ state: 'detached' });
      assert.equal(backendAppointments(`practitioner_id = '${prac.id}'`), 1);
      // The notice stays until dismissed.
      await syncNow(pp);
      assert.equal(await notice.count(), 1);
      await pp.getByTestId('service-rejection-dismiss').click();
      await notice.waitFor({ state: 'detached' });
    });

    await step(op, 'same-slot-race', async () => {
      await syncNow(op);
      const start = (await call(op, 'bookingOptions', { serviceId, practitionerId: prac.id, date: day.key, time: '10:00' }))
        .customStart;
      // The owner's services view is read again once the cycle's rows are in.
      let pablo;
      for (let i = 0; i < 80 && !pablo; i++) {
        pablo = (await call(op, 'patientOptions', { tab: 'existing', search: 'Pablo' }))[0];
        if (!pablo) await op.waitForTimeout(250);
      }
      assert.ok(pablo, "Pablo reaches the owner's patient picker");
      await online(op, false);
      await online(pp, false);
      await call(op, 'createAppointment', {
        serviceId,
        practitionerId: prac.id,
        startsAt: start,
        patient: { kind: 'existing', patientId: pablo.id },
        location: null,
      });
      await bookInDialog(pp, { slot: '10:00', existing: 'Pablo' });
      await online(pp, true);
      await syncNow(pp);
      await syncNow(pp);
      await online(op, true);
      await showTestWeek(op, ownerApp.origin);
      await syncNow(op);
      await syncNow(op);
      const notice = op.getByTestId('service-rejection');
      await notice.waitFor();
      assert.match(await notice.textContent(), /A booking was not saved\. That time slot is already taken/);
      assert.equal(backendAppointments(`practitioner_id = '${prac.id}' and status = 'scheduled'`), 2, 'one of the two bookings');
      assert.equal(await pp.getByTestId('service-rejection').count(), 0, 'the winner has no notice');
      await op.getByTestId('service-rejection-dismiss').click();
    });

    await step(pp, 'pack-consumed-and-restored', async () => {
      const pablo = (await call(op, 'patientOptions', { tab: 'existing', search: 'Pablo' }))[0];
      await call(op, 'sellPack', { patientId: pablo.id, serviceId: null, sessionsTotal: 5, price: 150, expiresOn: null });
      await syncNow(op);
      await syncNow(pp);
      const used = () => sql(`select sessions_used from public.gym_service_packs where patient_id = '${pablo.id}'`);
      assert.equal(used(), '0');
      await showTestWeek(pp, pracApp.origin);
      await agendaItems(pp).filter({ hasText: '09:00' }).click();
      const detail = pp.getByTestId('appointment-detail');
      await detail.waitFor();
      await detail.getByTestId('seat-attend').click();
      await detail.getByTestId('seat-undo').waitFor();
      await syncNow(pp);
      assert.equal(used(), '1', 'the attendance took a pack session');
      await detail.getByTestId('seat-undo').click();
      await detail.getByTestId('seat-attend').waitFor();
      await syncNow(pp);
      assert.equal(used(), '0', 'the undo gave it back');
      await pp.keyboard.press('Escape');
      await detail.waitFor({ state: 'detached' });
    });

    await step(pp, 'session-payment', async () => {
      await bookInDialog(pp, { slot: '11:00', external: { fullName: 'Quinn Quick', phone: '555-0102' } });
      await syncNow(pp);
      await syncNow(pp);
      await agendaItems(pp).filter({ hasText: 'Quinn Quick' }).click();
      const detail = pp.getByTestId('appointment-detail');
      await detail.waitFor();
      await detail.getByTestId('seat-pay').click();
      await pp.getByTestId('payment-dialog').waitFor();
      await pp.getByTestId('payment-submit').click();
      await pp.getByTestId('payment-dialog').waitFor({ state: 'detached' });
      await syncNow(pp);
      const paymentWhere = `gym_id = '${gymId}' and source = 'services' and amount = 40`;
      assert.equal(sql(`select count(*) from public.gym_finances where ${paymentWhere}`), '1');
      const paymentId = sql(`select id from public.gym_finances where ${paymentWhere}`);
      await syncNow(op);
      await op.goto(`${ownerApp.origin}/finances`);
      await op.getByTestId('finances-screen').waitFor();
      // The payment's own ledger row: its amount and its source badge (the
      // sidebar's "Services" link is no evidence).
      const amount = op.getByTestId(`amount-${paymentId}`);
      await amount.waitFor();
      assert.match(await amount.innerText(), /\b40\b/);
      const row = op.getByRole('row').filter({ has: amount });
      assert.equal(await row.count(), 1);
      // Its category badge and its source tag (shown only for rows whose source is services) both read "Services".
      const labels = row.getByText('Services', { exact: true });
      await labels.nth(1).waitFor();
      assert.equal(await labels.count(), 2);
    });

    await step(op, 'screenshots', async () => {
      await showTestWeek(op, ownerApp.origin);
      await agendaItems(op).first().waitFor();
      for (const theme of ['dark', 'light']) {
        await invokeFromPage(op, 'plugin:uiStore|setTheme', { theme });
        await op.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, theme === 'dark');
        await op.waitForTimeout(250);
        await op.screenshot({ path: join(outputDir(), `agenda-week-${theme}.png`), fullPage: true });
      }
      // The test day in the day view: one column per practitioner.
      // Each step waits for the heading to move: the arrows step from the view on screen.
      const heading = op.getByTestId('agenda-heading');
      const moved = async (action) => {
        const before = await heading.innerText();
        await action();
        await op.waitForFunction(
          (b) => document.querySelector('[data-testid="agenda-heading"]')?.textContent !== b,
          before,
        );
      };
      await moved(() => op.getByTestId('agenda-view-day').click());
      await op.getByTestId('agenda-today').click();
      await op.waitForTimeout(500);
      for (let i = 0; i < 7 && (await op.getByTestId('agenda-day-grid').count()) === 0; i += 1)
        await moved(() => op.getByTestId('agenda-next').click());
      await op.getByTestId('agenda-day-grid').waitFor();
      assert.equal(await op.getByTestId('agenda-column').count(), 2);
      await op.screenshot({ path: join(outputDir(), 'agenda-day-light.png'), fullPage: true });
    });
  });
});
