// The member detail from end to end: the real gym-desktop in browser mode against
// the stand-in backend. An owner opens a member from the roster, reads the dues
// lines of an overdue plan, registers a one-off payment and finds it in the
// member's payment history and in the ledger of the month with the totals,
// then the history shows eight rows until it is expanded; an
// unknown member shows the not-found text. A second member gets a plan through
// the detail's dues dialogs: set up, paid, paused, resumed and removed, each
// checked in the backend's tables after a sync, with the payment in the ledger.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, step } from './shell_support.mjs';

const env = backendEnv();

const sql = sqlFor(env);

/** Polls the backend until `query` answers what `accept` takes (the sync runs in the background). */
async function backendHolds(query, accept, what) {
  const deadline = Date.now() + 30000;
  let found = '';
  while (Date.now() < deadline) {
    found = sql(query);
    if (accept(found)) return found;
    await new Promise((r) => setTimeout(r, 500));
  }
  assert.fail(`the backend never held ${what}; last answer: ${JSON.stringify(found)}`);
}

describe('member detail', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let app;
  let browser;
  let owner;
  let member;
  let payer;
  let gymId;

  before(async () => {
    owner = await createAccount(env, { fullName: 'Olivia Owner' });
    member = await createAccount(env, { fullName: 'Marta Member', role: 'client' });
    sql(`update public.profiles set phone = '+34 600 000 000' where id = '${member.id}'`);
    payer = await createAccount(env, { fullName: 'Dana Dues', role: 'client' });
    gymId = createGym(env, owner.id, {
      name: 'Detail Gym',
      members: [
        { id: member.id, role: 'client' },
        { id: payer.id, role: 'client' },
      ],
    });
    // A monthly plan that started three months ago and was never paid.
    sql(
      `insert into public.gym_member_billing (gym_id, profile_id, amount, currency, period, cycle_start)
       values ('${gymId}', '${member.id}', 30, 'EUR', 'monthly', (current_date - interval '3 months' + interval '1 day')::date)`,
    );
    // The device and the gym keep the same day as this test (UTC): a new
    // plan starts on the device's day and is judged on the gym's, which
    // differ for an hour or two around midnight when the zones do.
    sql(`update public.gyms set timezone = 'UTC' where id = '${gymId}'`);
    app = await startApp({ env: { TZ: 'UTC' } });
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

    await step(page, 'one-off-in-ledger', async () => {
      // Paid today (UTC, the device's zone): the ledger opens on this month.
      const month = new Date().toLocaleString('en-US', { month: 'long', year: 'numeric', timeZone: 'UTC' });
      await page.goto(`${app.origin}/finances`);
      const screen = page.getByTestId('finances-screen');
      await screen.waitFor();
      await page.getByTestId('month-label').filter({ hasText: month }).waitFor();
      const rows = screen.locator('tbody tr');
      await rows.filter({ hasText: 'Marta Member' }).waitFor({ timeout: 30000 });
      assert.equal(await rows.count(), 1, 'the one-off payment is the month\'s only row');
      assert.match(await rows.first().textContent(), /Membership.*Towel, "large".*Marta Member.*\+25 EUR/);
      assert.equal(await page.getByTestId('summary-income').textContent(), '+€25');
      assert.equal(await page.getByTestId('summary-balance').textContent(), '+€25');
      await page.goto(`${app.origin}/clients/${member.id}`);
      await page.getByTestId('client-detail').waitFor();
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
  test('set up dues, register a payment, pause, resume and remove it from the detail', async () => {
    const { page } = browser;
    const detail = page.getByTestId('client-detail');
    const login = page.getByTestId('login');
    await page.goto(`${app.origin}/clients/${payer.id}`);
    await detail.or(login).first().waitFor({ timeout: 30000 });
    if (await login.isVisible()) {
      await step(page, 'payer-sign-in', () => signIn(page, owner));
      await page.goto(`${app.origin}/clients/${payer.id}`);
    }
    await detail.waitFor({ timeout: 30000 });
    const billing = `select amount::text || ' ' || currency || ' ' || period || ' ' || status || ' ' || coalesce(paid_through::text, '-')
       from public.gym_member_billing where gym_id = '${gymId}' and profile_id = '${payer.id}'`;

    await step(page, 'set-up-dues', async () => {
      await page.getByText('This gym charges this member nothing.', { exact: false }).waitFor();
      await page.getByRole('button', { name: 'Set up dues' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByTestId('dues-plan-amount').fill('40');
      await dialog.getByTestId('dues-plan-currency').fill('EUR');
      // Only the payment registered below: no first payment with the plan.
      await dialog.getByTestId('dues-plan-first-payment').uncheck();
      await dialog.getByTestId('dues-plan-save').click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByTestId('dues-fee').filter({ hasText: '€40 / month' }).waitFor();
      assert.equal(await page.getByTestId('dues-state').textContent(), 'Due today · €40.');
      await backendHolds(billing, (r) => /^40(\.0+)? EUR monthly active -$/.test(r), 'the new plan');
    });

    const today = new Date().toISOString().slice(0, 10);
    await step(page, 'register-dues-payment', async () => {
      await page.getByTestId('dues-register').click();
      const dialog = page.getByRole('dialog');
      assert.equal(await dialog.getByTestId('dues-amount').inputValue(), '40');
      await dialog.getByTestId('dues-paid-on').fill(today);
      await dialog.getByTestId('dues-register-confirm').click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByText('Payment of €40 registered').waitFor();
      await page.getByTestId('dues-state').filter({ hasText: /^Renews in \d+ days · / }).waitFor();
      await page.getByTestId('payment-row').filter({ hasText: '€40' }).waitFor();
      const paid = await backendHolds(
        `select amount::text || ' ' || currency || ' ' || source || ' ' || transaction_date::text
           from public.gym_finances where gym_id = '${gymId}' and client_id = '${payer.id}'`,
        (r) => r !== '',
        'the dues payment',
      );
      assert.match(paid, new RegExp(`^40(\\.0+)? EUR dues ${today}$`));
      await backendHolds(billing, (r) => /active \d{4}-\d{2}-\d{2}$/.test(r), 'the plan paid through a day');
    });

    await step(page, 'pause-and-resume', async () => {
      await page.getByRole('button', { name: 'Pause' }).click();
      await page.getByTestId('dues-state').filter({ hasText: 'Dues are paused' }).waitFor();
      assert.equal(await page.getByTestId('dues-register').isDisabled(), true);
      await backendHolds(billing, (r) => r.includes(' paused '), 'the paused plan');
      await page.getByRole('button', { name: 'Resume' }).click();
      await page.getByTestId('dues-state').filter({ hasText: /^Renews in / }).waitFor();
      assert.equal(await page.getByTestId('dues-register').isDisabled(), false);
      await backendHolds(billing, (r) => r.includes(' active '), 'the resumed plan');
    });

    await step(page, 'remove-dues', async () => {
      await page.getByRole('button', { name: 'Remove dues' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('Remove this dues plan?').waitFor();
      await dialog.getByRole('button', { name: 'Remove dues' }).click();
      await page.getByRole('button', { name: 'Set up dues' }).waitFor();
      await backendHolds(billing, (r) => r === '', 'no plan');
      // The payment already recorded stays.
      await page.getByTestId('payment-row').filter({ hasText: '€40' }).waitFor();
    });

    await step(page, 'payment-in-ledger', async () => {
      await page.goto(`${app.origin}/finances`);
      await page.getByTestId('finances-screen').waitFor();
      const row = page.getByRole('row').filter({ hasText: 'Dana Dues' });
      await row.waitFor({ timeout: 30000 });
      assert.equal(await row.count(), 1);
      // A ledger row shows the amount with its currency code.
      assert.match(await row.textContent(), /Membership.*Dana Dues.*\+40 EUR/);
    });
  });
});
