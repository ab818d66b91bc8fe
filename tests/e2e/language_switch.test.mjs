// A change of language reaches the texts the core makes (dates, money, month
// and day names, status chips) on the screen in view, without a reload: the
// roster, the ledger and the class schedule, each switched from English to
// Spanish while it is shown.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, outputDir, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, step } from './shell_support.mjs';

const env = backendEnv();

const sql = sqlFor(env);

/** The device's local day shifted by `days`, "YYYY-MM-DD". */
function localDay(days = 0) {
  const d = new Date();
  d.setDate(d.getDate() + days);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

const lines = (text) =>
  text
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean);

describe('language switch on a shown screen', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let app;
  let browser;
  let owner;
  let member;
  let gymId;

  before(async () => {
    owner = await createAccount(env, { fullName: 'Olivia Owner' });
    member = await createAccount(env, { fullName: 'Marta Member', role: 'client' });
    gymId = createGym(env, owner.id, { name: 'Polyglot Gym', members: [{ id: member.id, role: 'client' }] });
    // Joined on the 1st of March (1/3 in Spanish, 3/1 in English), dues two months behind.
    sql(`update public.gym_memberships set joined_at = '2024-03-01 12:00+00' where profile_id = '${member.id}'`);
    sql(`insert into public.gym_member_billing (gym_id, profile_id, amount, currency, period, cycle_start)
         values ('${gymId}', '${member.id}', 30.5, 'EUR', 'monthly', '${localDay(-70)}')`);
    const category = sql(`select id from public.finance_categories where gym_id = '${gymId}' and name = 'membership'`);
    sql(`insert into public.gym_finances (gym_id, category_id, amount, currency, description, recorded_by, transaction_date)
         values ('${gymId}', '${category}', 1234.5, 'EUR', 'Locker rent', '${owner.id}', '${localDay()}')`);
    sql(`insert into public.gym_class_instances (gym_id, name, date, start_time, duration_min, max_capacity)
         values ('${gymId}', 'Spinning', '${localDay()}', '18:00', 60, 12)`);
    app = await startApp();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the roster, the ledger and the class schedule follow a switch to Spanish without a reload', async () => {
    const { page } = browser;
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'sign-in', () => signIn(page, owner));
    assert.equal((await invokeFromPage(page, 'plugin:syncStore|syncNow')).ok, true);

    // Texts that read the same in both languages: names, the e-mail, times,
    // digits, and the frame's words that do not change ("Staff", "Agenda").
    const same = new Set(['Polyglot Gym', 'Olivia Owner', 'Marta Member', 'Locker rent', 'Spinning', member.email]);
    for (const l of ['Staff', 'Agenda', 'O', 'M', 'OO', 'MM', '—', 'EUR']) same.add(l);
    const untranslated = (l) => /^[\d:·/ ]+$/.test(l) || /^\d{2}:\d{2}( · .*)?$/.test(l) || same.has(l);

    const screens = [
      {
        name: 'roster',
        path: '/clients',
        ready: () => page.getByTestId(`status-${member.id}`).and(page.locator('[data-status="overdue"]')).waitFor({ timeout: 30000 }),
        // The joining day and the amount owed are made in the core.
        english: ['3/1/2024'],
        spanish: ['1/3/2024'],
      },
      {
        name: 'ledger',
        path: '/finances',
        ready: () => page.getByTestId('finances-screen').getByText('Locker rent').waitFor({ timeout: 30000 }),
        english: ['+€1,234.50'],
        spanish: ['+1234,50\u00a0€'],
      },
      {
        name: 'classes',
        path: '/classes',
        ready: () => page.getByTestId(`day-${localDay()}`).getByText('Spinning').waitFor({ timeout: 30000 }),
        english: [],
        spanish: [],
      },
    ];

    for (const screen of screens) {
      await step(page, `${screen.name}-english`, async () => {
        assert.equal((await invokeFromPage(page, 'plugin:uiStore|setLanguage', { language: 'en' })).ok, true);
        await page.goto(`${app.origin}${screen.path}`);
        await screen.ready();
      });
      const root = page.locator('#root');
      const english = await root.innerText();
      for (const text of screen.english) assert.ok(english.includes(text), `${screen.name}: ${text} in English`);
      const englishLines = new Set(lines(english));
      // A reload would drop this mark.
      await page.evaluate(() => {
        window.__sameDocument = true;
      });

      await step(page, `${screen.name}-spanish`, async () => {
        assert.equal((await invokeFromPage(page, 'plugin:uiStore|setLanguage', { language: 'es' })).ok, true);
        let stale = [];
        for (let i = 0; i < 40; i += 1) {
          const text = await root.innerText();
          stale = lines(text).filter((l) => englishLines.has(l) && !untranslated(l));
          // The page's own words switch at once; the core's labels follow when it republishes.
          if (stale.length === 0 && screen.spanish.every((t) => text.includes(t))) break;
          await page.waitForTimeout(250);
        }
        assert.deepEqual(stale, [], `${screen.name}: texts still in English after switching to Spanish`);
      });
      const spanish = await root.innerText();
      for (const text of screen.spanish) assert.ok(spanish.includes(text), `${screen.name}: ${text} in Spanish`);
      for (const text of screen.english) assert.ok(!spanish.includes(text), `${screen.name}: ${text} is gone`);
      assert.equal(await page.evaluate(() => window.__sameDocument === true), true, `${screen.name}: no reload`);
      await page.screenshot({ path: join(outputDir(), `language-switch-${screen.name}.png`) });
    }
  });
});
