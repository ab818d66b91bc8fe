// The service catalogue from end to end: the real gym-desktop in browser mode
// against the stand-in backend. The owner creates a service and assigns a
// practitioner in the same dialog, sets the practitioner's weekly hours and a
// time off, and after a sync cycle the backend holds all of it; the
// practitioner's own availability screen shows their hours and nobody else's,
// and the practitioner changes them there.
// The catalogue is kept as a picture in both themes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser, outputDir, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, step } from './shell_support.mjs';

const env = backendEnv();

const sql = sqlFor(env);

async function waitFor(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(250);
  }
  throw new Error(`timed out waiting for ${what}`);
}

describe('service catalogue and availability', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let ownerApp;
  let practitionerApp;
  let ownerBrowser;
  let practitionerBrowser;
  let owner;
  let practitioner;
  let colleague;
  let gymId;

  before(async () => {
    owner = await createAccount(env, { fullName: 'Olga Owner', role: 'owner' });
    practitioner = await createAccount(env, { fullName: 'Pia Physio', role: 'practitioner' });
    colleague = await createAccount(env, { fullName: 'Carlo Colleague', role: 'practitioner' });
    gymId = createGym(env, owner.id, {
      name: 'Clinic Gym',
      members: [
        { id: practitioner.id, role: 'practitioner' },
        { id: colleague.id, role: 'practitioner' },
      ],
    });
    // The colleague's hours: never shown on the practitioner's own screen.
    sql(`insert into public.gym_practitioner_availability (gym_id, practitioner_id, weekday, start_time, end_time)
         values ('${gymId}', '${colleague.id}', 3, '15:00', '19:00')`);
    ownerApp = await startApp();
    practitionerApp = await startApp();
    ownerBrowser = await launchBrowser();
    practitionerBrowser = await launchBrowser();
  });

  after(async () => {
    await ownerBrowser?.close();
    await practitionerBrowser?.close();
    await ownerApp?.stop();
    await practitionerApp?.stop();
  });

  test('the owner creates a service, assigns the practitioner, sets hours and time off; the backend holds them', async () => {
    const page = ownerBrowser.page;
    await page.goto(ownerApp.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'catalogue-sign-in', () => signIn(page, owner));
    await page.goto(`${ownerApp.origin}/services`);
    await step(page, 'catalogue-empty', () => page.getByText('No services yet').waitFor({ timeout: 30000 }));

    await step(page, 'catalogue-create', async () => {
      await page.getByTestId('services-new').click();
      await page.getByTestId('service-dialog').waitFor();
      await page.locator('#service-name').fill('  Deep tissue massage ');
      await page.locator('#service-description').fill('Slow, firm pressure for chronic tension.');
      await page.locator('#service-duration').fill('60');
      await page.locator('#service-price').fill('35,50');
      await page.getByRole('button', { name: '#15A97D' }).click();
      await page.getByLabel('Pia Physio').check();
      await page.getByTestId('service-save').click();
      await page.getByTestId('service-dialog').waitFor({ state: 'detached' });
    });
    const card = page.getByTestId('service-card').filter({ hasText: 'Deep tissue massage' });
    await step(page, 'catalogue-card', async () => {
      await card.getByText('60 min · €35.50').waitFor();
      await card.getByText('Pia Physio').waitFor();
    });

    await step(page, 'catalogue-schedule', async () => {
      await page.getByTestId('services-tab-practitioners').click();
      const row = page.getByTestId('practitioner-card').filter({ hasText: 'Pia Physio' });
      await row.getByText('1 services · 0 weekly windows · 0 time off').waitFor();
      await row.getByRole('button', { name: 'Availability' }).click();
      await page.getByRole('dialog', { name: 'Pia Physio: availability' }).waitFor();
    });
    const editor = page.getByTestId('availability-editor');
    await step(page, 'catalogue-hours', async () => {
      await editor.getByTestId('availability-add-window').click(); // Monday 09:00-13:00 by default
      await editor.getByTestId('availability-day-1').getByText('09:00 – 13:00').waitFor();
      await page.locator('#availability-weekday').selectOption('2');
      await page.locator('#availability-from').fill('14:00');
      await page.locator('#availability-to').fill('18:00');
      await editor.getByTestId('availability-add-window').click();
      await editor.getByTestId('availability-day-2').getByText('14:00 – 18:00').waitFor();
      // Overlapping Monday's hours is refused and writes nothing.
      await page.locator('#availability-weekday').selectOption('1');
      await page.locator('#availability-from').fill('12:00');
      await page.locator('#availability-to').fill('14:00');
      await editor.getByTestId('availability-add-window').click();
      await editor.getByText('This overlaps another window on the same day.').waitFor();
    });
    await step(page, 'catalogue-time-off', async () => {
      await page.locator('#time-off-from').fill('2030-07-01T09:00');
      await editor.getByTestId('availability-add-time-off').click();
      await editor.getByText('Pick a date and time.').waitFor();
      await page.locator('#time-off-to').fill('2030-07-05T18:00');
      await page.locator('#time-off-reason').fill('   Conference in Lyon   ');
      await editor.getByTestId('availability-add-time-off').click();
      await editor.getByTestId('time-off-row').getByText('· Conference in Lyon').waitFor();
      assert.equal(await page.locator('#time-off-from').inputValue(), '', 'the time-off inputs are emptied');
      await page.keyboard.press('Escape');
    });

    await invokeFromPage(page, 'plugin:syncStore|syncNow');
    await waitFor(
      () => sql(`select count(*) from public.gym_practitioner_time_off where gym_id = '${gymId}'`) === '1',
      'the time off in the backend',
    );
    assert.equal(
      sql(`select name || '|' || description || '|' || duration_min || '|' || price || '|' || currency || '|' || color
           from public.gym_services where gym_id = '${gymId}'`),
      'Deep tissue massage|Slow, firm pressure for chronic tension.|60|35.50|EUR|#15A97D',
    );
    assert.equal(
      sql(`select count(*) from public.gym_service_practitioners sp join public.gym_services s on s.id = sp.service_id
           where s.gym_id = '${gymId}' and sp.practitioner_id = '${practitioner.id}'`),
      '1',
    );
    assert.equal(
      sql(`select string_agg(weekday || ' ' || to_char(start_time, 'HH24:MI') || '-' || to_char(end_time, 'HH24:MI'), ',' order by weekday)
           from public.gym_practitioner_availability where gym_id = '${gymId}' and practitioner_id = '${practitioner.id}'`),
      '1 09:00-13:00,2 14:00-18:00',
    );
    // Read in the gym's zone (Madrid, summer time UTC+2) and kept trimmed.
    assert.equal(
      sql(`select to_char(starts_at at time zone 'UTC', 'YYYY-MM-DD HH24:MI') || '|' || to_char(ends_at at time zone 'UTC', 'YYYY-MM-DD HH24:MI') || '|' || reason
           from public.gym_practitioner_time_off where gym_id = '${gymId}'`),
      '2030-07-01 07:00|2030-07-05 16:00|Conference in Lyon',
    );

    await page.getByTestId('services-tab-catalog').click();
    await card.waitFor();
    for (const theme of ['dark', 'light']) {
      await invokeFromPage(page, 'plugin:uiStore|setTheme', { theme });
      await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, theme === 'dark');
      await page.waitForTimeout(250); // let transitions settle for the picture
      await page.screenshot({ path: join(outputDir(), `services-catalogue-${theme}.png`) });
    }
  });

  test("the practitioner's availability screen shows their own hours and time off only", async () => {
    const page = practitionerBrowser.page;
    await page.goto(practitionerApp.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'availability-sign-in', () => signIn(page, practitioner));
    await page.goto(`${practitionerApp.origin}/availability`);
    await step(page, 'availability-own', async () => {
      await page.getByTestId('availability-screen').waitFor({ timeout: 30000 });
      await page.getByTestId('availability-day-1').getByText('09:00 – 13:00').waitFor({ timeout: 30000 });
      await page.getByTestId('time-off-row').getByText('· Conference in Lyon').waitFor();
    });
    assert.match(await page.getByTestId('availability-day-3').textContent(), /Not available/);
    await page.screenshot({ path: join(outputDir(), 'services-availability.png') });

    // The practitioner keeps their own schedule: new hours on Thursday, the time off removed.
    await step(page, 'availability-edit-own', async () => {
      await page.locator('#availability-weekday').selectOption('4');
      await page.locator('#availability-from').fill('10:00');
      await page.locator('#availability-to').fill('12:00');
      await page.getByTestId('availability-add-window').click();
      await page.getByTestId('availability-day-4').getByText('10:00 – 12:00').waitFor();
      await page.getByRole('button', { name: 'Remove this time off' }).click();
      await page.getByText('No time off scheduled.').waitFor();
    });
    await invokeFromPage(page, 'plugin:syncStore|syncNow');
    await waitFor(
      () => sql(`select count(*) from public.gym_practitioner_time_off where gym_id = '${gymId}'`) === '0',
      'the removed time off gone from the backend',
    );
    assert.equal(
      sql(`select string_agg(weekday || ' ' || to_char(start_time, 'HH24:MI'), ',' order by weekday)
           from public.gym_practitioner_availability where gym_id = '${gymId}' and practitioner_id = '${practitioner.id}'`),
      '1 09:00,2 14:00,4 10:00',
    );
  });
});
