// The dashboard of the demo gym from end to end: the real gym-desktop in
// browser mode against the stand-in backend, seeded as the local run seeds it.
// Its figures are read next to the screens they summarise (the roster, the
// staff roster, the ledger and the week's schedule) and must match them. The
// owner also teaches (a second membership) and a pending member's membership
// expires this week: neither shows up where the rosters would not show it. A
// late class today, with nobody booked, joins the demo's weekly series.
// Pictures of the page in both themes and three languages are kept.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, outputDir, startApp } from './harness.mjs';
import { backendEnv, createAccount, invokeFromPage, signIn, step } from './shell_support.mjs';

const env = backendEnv();
const pad = (n) => String(n).padStart(2, '0');
// The device's day (the app runs on this machine, in its zone).
const now = new Date();
const localToday = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
const here = dirname(fileURLToPath(import.meta.url));

function psql(args) {
  return execFileSync('psql', ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', env.dbUrl, ...args], {
    encoding: 'utf8',
  }).trim();
}
const sql = (text) => psql(['-c', text]);

async function snapshot(page) {
  const answer = await invokeFromPage(page, 'plugin:dashboardStore|snapshot');
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.result;
}

const figureText = (page, key) => page.getByTestId(`kpi-${key}`).locator('.stat-card-value').textContent();

describe('dashboard', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let app;
  let browser;
  let owner;
  let gymId;

  before(async () => {
    owner = await createAccount(env, { fullName: 'Dana Demo', role: 'owner' });
    psql(['-v', `owner_id=${owner.id}`, '-f', join(here, '..', '..', 'backend', 'seed', 'demo.sql')]);
    gymId = sql(
      `select gym_id from public.gym_memberships where profile_id = '${owner.id}' and role = 'owner' limit 1`,
    );
    // The owner teaches too; one active member's membership ends in three days
    // and the pending member's in two.
    sql(`insert into public.gym_memberships (gym_id, profile_id, role, status, joined_at)
           values ('${gymId}', '${owner.id}', 'trainer', 'active', now());
         update public.gym_memberships set expires_at = now() + interval '3 days'
           where gym_id = '${gymId}' and role = 'client' and status = 'active'
             and profile_id = (select id from public.profiles where full_name = 'Lucía Romero'
                               and id in (select profile_id from public.gym_memberships where gym_id = '${gymId}'));
         update public.gym_memberships set expires_at = now() + interval '2 days'
           where gym_id = '${gymId}' and role = 'client' and status = 'pending';
         insert into public.gym_class_instances (gym_id, name, date, start_time, duration_min)
           values ('${gymId}', 'Late Stretch', '${localToday}', '23:59', 30);`);
    app = await startApp();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the figures equal the roster, the staff roster, the ledger and the schedule', async () => {
    const { page } = browser;
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'sign-in', () => signIn(page, owner));
    assert.equal(new URL(page.url()).pathname, '/', 'owners land on the dashboard');
    await page.getByTestId('dashboard-welcome').filter({ hasText: 'Welcome, Dana Demo' }).waitFor();
    await page.getByTestId('kpi-activeClients').locator('.stat-card-value').waitFor({ timeout: 30000 });
    // The pull brings the demo gym in after the first open; the page follows each cycle.
    await page
      .getByTestId('kpi-activeClients')
      .locator('.stat-card-value')
      .filter({ hasText: /^[1-9]/ })
      .waitFor({ timeout: 30000 });

    const shown = {
      activeClients: Number(await figureText(page, 'activeClients')),
      staff: Number(await figureText(page, 'staff')),
      classesToday: Number(await figureText(page, 'classesToday')),
      balance: await figureText(page, 'monthlyBalance'),
    };
    const s = await snapshot(page);
    const attention = Object.fromEntries(s.attention.rows.map((r) => [r.key, r.count]));
    const expiring = await page.getByTestId('expiring-memberships').locator('li').allTextContents();
    const upcoming = await page.getByTestId('upcoming-classes').locator('li').allTextContents();

    await step(page, 'roster', async () => {
      await page.goto(`${app.origin}/clients`);
      const rows = page.locator('[data-testid^="status-"]');
      await rows.first().waitFor({ timeout: 30000 });
      const statuses = await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-status')));
      const count = (status) => statuses.filter((x) => x === status).length;
      assert.equal(shown.activeClients, statuses.length - count('pending') - count('inactive'));
      assert.equal(attention.pending ?? 0, count('pending'));
      assert.equal(attention.overdue ?? 0, count('overdue'));
      assert.equal(attention.dueToday ?? 0, count('dueToday'));
    });
    assert.deepEqual(
      expiring.map((text) => text.includes('Lucía Romero')),
      [true],
      'only the active membership is listed as expiring',
    );

    await step(page, 'staff', async () => {
      await page.goto(`${app.origin}/staff`);
      // One row per person (placeholder rows carry no roles), the owner's first.
      const rows = page.getByTestId('staff-screen').locator('tbody tr').filter({ has: page.getByTestId('staff-roles') });
      await rows.filter({ hasText: 'Paula Méndez' }).waitFor({ timeout: 30000 });
      await rows.first().filter({ hasText: 'Dana Demo' }).filter({ hasText: 'Trainer' }).waitFor();
      assert.equal(shown.staff, (await rows.count()) - 1, 'the owner is not staff, whatever else they teach');
      assert.equal(shown.staff, 1);
    });

    await step(page, 'ledger', async () => {
      await page.goto(`${app.origin}/finances`);
      const balance = page.getByTestId('summary-balance');
      await balance.waitFor({ timeout: 30000 });
      assert.equal((await balance.textContent()).replace(/^\+/, ''), shown.balance);
      assert.equal(shown.balance, '-€735');
    });

    await step(page, 'schedule', async () => {
      await page.goto(`${app.origin}/classes`);
      const day = page.getByTestId(`day-${s.today}`);
      await day.waitFor({ timeout: 30000 });
      const instances = day.locator('[data-testid^="instance-"]');
      assert.equal(shown.classesToday, await instances.count());
      assert.ok(shown.classesToday >= 1);
      // Scheduled with nobody booked: "0 booked" or "0/12 booked".
      const empty = await instances
        .and(page.locator('[data-status="scheduled"]'))
        .getByTestId('occupancy')
        .filter({ hasText: /^0( |\/)/ })
        .count();
      assert.equal(attention.emptyClasses ?? 0, empty);
      assert.ok(empty >= 1, 'the late class has nobody booked');
      assert.ok(upcoming.length >= 1 && upcoming.length <= 5);
      assert.ok(
        upcoming.some((row) => /Late Stretch.*23:59.*30m/.test(row)),
        `the late class is still to come today: ${JSON.stringify(upcoming)}`,
      );
    });
  });

  test('pictures of the dashboard in both themes and three languages', async () => {
    const { page } = browser;
    await page.goto(`${app.origin}/`);
    await page.getByTestId('kpi-monthlyBalance').locator('.stat-card-value').waitFor({ timeout: 30000 });
    const titles = { en: 'Upcoming classes', es: 'Próximas clases', it: 'Prossimi corsi' };
    for (const theme of ['light', 'dark']) {
      await invokeFromPage(page, 'plugin:uiStore|setTheme', { theme });
      await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, theme === 'dark');
      for (const language of ['en', 'es', 'it']) {
        await invokeFromPage(page, 'plugin:uiStore|setLanguage', { language });
        await page.getByText(titles[language]).first().waitFor();
        await page.waitForTimeout(250); // let transitions settle for the picture
        await page.screenshot({ path: join(outputDir(), `dashboard-${theme}-${language}.png`), fullPage: true });
      }
    }
    await invokeFromPage(page, 'plugin:uiStore|setLanguage', { language: 'en' });
  });
});
