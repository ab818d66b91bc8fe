// The member detail from end to end: the real gym-desktop in browser mode against
// the stand-in backend. An owner opens a member from the roster, reads the dues
// lines of an overdue plan, registers a one-off payment and finds it in the
// member's payment history, which shows eight rows until it is expanded; an
// unknown member shows the not-found text.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launchBrowser, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, step } from './shell_support.mjs';

const env = backendEnv();

function sql(text) {
  return execFileSync('psql', ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', env.dbUrl, '-c', text], {
    encoding: 'utf8',
  }).trim();
}

describe('member detail', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let app;
  let browser;
  let owner;
  let member;
  let gymId;

  before(async () => {
    owner = await createAccount(env, { fullName: 'Olivia Owner' });
    member = await createAccount(env, { fullName: 'Marta Member', role: 'client' });
    sql(`update public.profiles set phone = '+34 600 000 000' where id = '${member.id}'`);
    gymId = createGym(env, owner.id, { name: 'Detail Gym', members: [{ id: member.id, role: 'client' }] });
    // A monthly plan that started three months ago and was never paid.
    sql(
      `insert into public.gym_member_billing (gym_id, profile_id, amount, currency, period, cycle_start)
       values ('${gymId}', '${member.id}', 30, 'EUR', 'monthly', (current_date - interval '3 months' + interval '1 day')::date)`,
    );
    app = await startApp();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('open a member from the roster, register a one-off payment, see it in the history', async () => {
    const { page } = browser;
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'sign-in', () => signIn(page, owner));
    await page.goto(`${app.origin}/clients`);

    await step(page, 'open-member', async () => {
      await page.getByTestId(`status-${member.id}`).and(page.locator('[data-status="overdue"]')).waitFor({ timeout: 30000 });
      await page.getByText('Marta Member').click();
      await page.getByTestId('client-detail').waitFor();
      assert.equal(new URL(page.url()).pathname, `/clients/${member.id}`);
    });

    await step(page, 'dues-lines', async () => {
      assert.equal(await page.getByTestId('dues-fee').textContent(), '€30 / month');
      const line = await page.getByTestId('dues-state').textContent();
      assert.match(line, /^Owes [2-4] payments · €(60|90|120) · due since \d+\/\d+\/\d{4}\.$/);
      await page.getByText('+34 600 000 000').waitFor();
      await page.getByText(/^Member since /).waitFor();
      await page.getByText('No payment has been recorded for this member yet.').waitFor();
      await page.getByText('No active routine yet.').waitFor();
    });

    await step(page, 'one-off-payment', async () => {
      await page.getByTestId('one-off-payment').click();
      const dialog = page.getByRole('dialog');
      await dialog.locator('#transaction-category').selectOption({ label: 'Membership' });
      await dialog.locator('#transaction-amount').fill('25');
      await dialog.locator('#transaction-description').fill('Towel, "large"');
      await dialog.getByTestId('transaction-save').click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByText('Payment from Marta Member registered').waitFor();
      const row = page.getByTestId('payment-row');
      await row.filter({ hasText: '€25' }).waitFor();
      assert.match(await row.textContent(), /Membership.*Towel, "large".*€25/);
    });

    await step(page, 'reaches-the-backend', async () => {
      const deadline = Date.now() + 30000;
      let found = '';
      while (Date.now() < deadline) {
        found = sql(
          `select amount::text || ' ' || currency from public.gym_finances where client_id = '${member.id}' and gym_id = '${gymId}'`,
        );
        if (found) break;
        await new Promise((r) => setTimeout(r, 500));
      }
      assert.match(found, /^25(\.0+)? EUR$/);
    });

    await step(page, 'history-expands', async () => {
      const category = sql(`select id from public.finance_categories where gym_id = '${gymId}' and name = 'membership'`);
      const today = new Date().toISOString().slice(0, 10);
      for (let i = 0; i < 8; i += 1) {
        const done = await invokeFromPage(page, 'plugin:financeStore|recordTransaction', {
          gymId,
          values: { categoryId: category, amount: 5 + i, currency: 'EUR', transactionDate: today, clientId: member.id },
        });
        assert.ok(done.ok, JSON.stringify(done));
      }
      await page.reload();
      const rows = page.getByTestId('payment-row');
      await rows.nth(7).waitFor();
      assert.equal(await rows.count(), 8, 'nine fetched, eight shown');
      await page.getByTestId('history-toggle').filter({ hasText: 'See all' }).click();
      await rows.nth(8).waitFor();
      assert.equal(await rows.count(), 9);
      await page.getByTestId('history-toggle').filter({ hasText: 'Show less' }).click();
      await page.getByTestId('history-toggle').filter({ hasText: 'See all' }).waitFor();
      assert.equal(await rows.count(), 8);
    });

    await step(page, 'not-found', async () => {
      await page.goto(`${app.origin}/clients/00000000-0000-4000-8000-000000000000`);
      await page.getByTestId('client-detail-not-found').waitFor();
      await page.getByText('Client not found in this gym.').waitFor();
    });
  });
});
