// The patients screen from end to end: the owner's and a practitioner's copy
// of gym-desktop in browser mode against the stand-in backend, both treating
// one patient. Each sees the other's note only while the patient's consent is
// active: recorded on the practitioner's screen, revoked there again. The
// patients screen is kept as screenshots in both themes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, outputDir, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, step } from './shell_support.mjs';

const env = backendEnv();
const ZONE = 'Europe/Madrid';

/** The gym's calendar day `days` from today and its weekday (0 = Sunday). */
function gymDay(days) {
  const today = new Intl.DateTimeFormat('en-CA', { timeZone: ZONE }).format(new Date());
  const d = new Date(`${today}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + days);
  return { key: d.toISOString().slice(0, 10), weekday: d.getUTCDay() };
}

async function call(page, cmd, args) {
  const answer = await invokeFromPage(page, `plugin:servicesStore|${cmd}`, args);
  if (!answer.ok) throw new Error(`${cmd}: ${JSON.stringify(answer.error)}`);
  return answer.result;
}
async function syncTwice(page) {
  await invokeFromPage(page, 'plugin:syncStore|syncNow');
  await invokeFromPage(page, 'plugin:syncStore|syncNow');
}

describe('patients', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let owner;
  let prac;
  let ownerApp;
  let pracApp;
  let ownerBrowser;
  let pracBrowser;
  const day = gymDay(2);

  before(async () => {
    owner = await createAccount(env, { fullName: 'Olivia Owner' });
    prac = await createAccount(env, { fullName: 'Pia Practitioner', role: 'practitioner' });
    createGym(env, owner.id, { name: 'Notes Gym', members: [{ id: prac.id, role: 'practitioner' }] });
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

  /** Books `patient` with `practitionerId` at `time` on the test day. */
  async function book(page, serviceId, practitionerId, time, patient) {
    const start = (await call(page, 'bookingOptions', { serviceId, practitionerId, date: day.key, time })).customStart;
    await call(page, 'createAppointment', { serviceId, practitionerId, startsAt: start, patient, location: null });
  }

  /** Opens the patient's detail on the patients screen, after a finished cycle. */
  async function openPatient(page, origin, name) {
    await page.goto(`${origin}/patients`);
    await page.getByTestId('patients-screen').waitFor({ timeout: 30000 });
    await syncTwice(page);
    await page.locator('tbody tr').filter({ hasText: name }).click();
    const detail = page.getByTestId('patient-detail');
    await detail.waitFor();
    return detail;
  }
  const noteTexts = (detail) => detail.getByTestId('patient-note').allTextContents();

  test("a colleague's note is visible only while the patient's consent is active", async () => {
    const op = ownerBrowser.page;
    const pp = pracBrowser.page;
    let serviceId;

    await step(op, 'owner-setup', async () => {
      await op.goto(ownerApp.url);
      await signIn(op, owner);
      await op.goto(`${ownerApp.origin}/patients`);
      await op.getByTestId('patients-screen').waitFor({ timeout: 30000 });
      serviceId = await call(op, 'saveService', { name: 'Physio', kind: 'individual', durationMin: 60, price: 50, capacity: 1 });
      for (const who of [prac.id, owner.id]) {
        await call(op, 'assignPractitioner', { serviceId, practitionerId: who });
        await call(op, 'addAvailability', { practitionerId: who, weekday: day.weekday, startTime: '09:00', endTime: '13:00' });
      }
      await syncTwice(op);
    });

    await step(pp, 'practitioner-registers-and-notes', async () => {
      await pp.goto(pracApp.url);
      await signIn(pp, prac);
      await pp.waitForURL('**/agenda');
      await syncTwice(pp);
      await book(pp, serviceId, prac.id, '09:00', { kind: 'external', fullName: 'Nora Notes', phone: '555-0200' });
      await syncTwice(pp);
      const detail = await openPatient(pp, pracApp.origin, 'Nora Notes');
      await detail.getByTestId('note-new').fill("Pia's note");
      await detail.getByTestId('note-add').click();
      await detail.getByTestId('patient-note').filter({ hasText: "Pia's note" }).waitFor();
      await syncTwice(pp);
    });

    await step(op, 'owner-treats-and-notes', async () => {
      await syncTwice(op);
      const nora = (await call(op, 'patientOptions', { tab: 'existing', search: 'Nora' }))[0];
      await book(op, serviceId, owner.id, '11:00', { kind: 'existing', patientId: nora.id });
      const detail = await openPatient(op, ownerApp.origin, 'Nora Notes');
      await detail.getByTestId('note-new').fill("Olivia's note");
      await detail.getByTestId('note-add').click();
      await detail.getByTestId('patient-note').filter({ hasText: "Olivia's note" }).waitFor();
      await syncTwice(op);
      assert.deepEqual(
        (await noteTexts(detail)).map((n) => n.includes("Pia's note")),
        [false],
        "without a consent the practitioner's note stays with her",
      );
    });

    await step(pp, 'consent-shares', async () => {
      const detail = await openPatient(pp, pracApp.origin, 'Nora Notes');
      assert.ok(!(await noteTexts(detail)).some((n) => n.includes("Olivia's note")), 'hidden without a consent');
      await detail.getByTestId('consent-reference').fill('Form 12');
      await detail.getByTestId('consent-record').click();
      await detail.getByTestId('consent-revoke').waitFor();
      await syncTwice(pp);
      await detail.getByTestId('patient-note').filter({ hasText: "Olivia's note" }).waitFor({ timeout: 30000 });
    });

    await step(op, 'owner-sees-shared', async () => {
      const detail = await openPatient(op, ownerApp.origin, 'Nora Notes');
      await detail.getByTestId('patient-note').filter({ hasText: "Pia's note" }).waitFor({ timeout: 30000 });
      for (const theme of ['dark', 'light']) {
        await invokeFromPage(op, 'plugin:uiStore|setTheme', { theme });
        await op.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, theme === 'dark');
        await op.waitForTimeout(250);
        await op.screenshot({ path: join(outputDir(), `patients-detail-${theme}.png`), fullPage: true });
      }
      await op.keyboard.press('Escape');
      await detail.waitFor({ state: 'detached' });
      for (const theme of ['dark', 'light']) {
        await invokeFromPage(op, 'plugin:uiStore|setTheme', { theme });
        await op.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, theme === 'dark');
        await op.waitForTimeout(250);
        await op.screenshot({ path: join(outputDir(), `patients-${theme}.png`), fullPage: true });
      }
    });

    await step(pp, 'revoked-hides-again', async () => {
      const detail = await openPatient(pp, pracApp.origin, 'Nora Notes');
      await detail.getByTestId('consent-revoke').click();
      await pp.getByRole('dialog', { name: 'Revoke this consent?' }).getByRole('button', { name: 'Revoke consent' }).click();
      await detail.getByTestId('consent-record').waitFor();
      await syncTwice(pp);
      await detail.getByTestId('patient-note').filter({ hasText: "Olivia's note" }).waitFor({ state: 'detached' });
      assert.deepEqual(
        (await noteTexts(detail)).map((n) => n.includes("Pia's note")),
        [true],
        'only her own note is left',
      );

      const ownDetail = await openPatient(op, ownerApp.origin, 'Nora Notes');
      await ownDetail.getByTestId('patient-note').filter({ hasText: "Pia's note" }).waitFor({ state: 'detached' });
      assert.equal((await noteTexts(ownDetail)).length, 1, "only the owner's own note is left");
    });
  });
});
