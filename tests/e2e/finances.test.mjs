// The ledger from end to end: the real gym-desktop in browser mode against the
// stand-in backend. An owner records income (with a member) and an expense in
// the current UTC month, one income in another currency that stays out of the
// totals and one in the month before; switches months, filters, edits a row,
// deletes one and undoes it, and exports the month and the roster as CSV files
// that a CSV parser reads back.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { parse } from 'csv-parse/sync';
import { launchBrowser, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, step } from './shell_support.mjs';

const env = backendEnv();

const sql = sqlFor(env);

const pad = (n) => String(n).padStart(2, '0');
const now = new Date();
const todayUtc = now.toISOString().slice(0, 10);
const monthKey = (offset) => {
  const d = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() + offset, 1));
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}`;
};
const monthLabel = (offset) =>
  new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() + offset, 1)).toLocaleString('en-US', {
    month: 'long',
    year: 'numeric',
    timeZone: 'UTC',
  });

/** Clicks the export button and reads the downloaded file. */
async function download(page, testId) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.getByTestId(testId).click()]);
  const bytes = readFileSync(await file.path());
  return { name: file.suggestedFilename(), bytes, text: bytes.toString('utf8') };
}

function checkFraming(bytes) {
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'the file starts with the byte-order mark');
  const body = bytes.toString('utf8');
  assert.ok(body.endsWith('\r\n'), 'the last line ends with CR LF');
  assert.ok(!/[^\r]\n/.test(body.replace(/"[^"]*"/g, '')), 'every line break outside quotes is CR LF');
}

describe('finance ledger', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let app;
  let browser;
  let owner;
  let member;
  let gymId;

  before(async () => {
    owner = await createAccount(env, { fullName: 'Olivia Owner' });
    member = await createAccount(env, { fullName: '=SUM(A1:A9)', role: 'client' });
    sql(`update public.profiles set phone = '+1 (555) 010-2000' where id = '${member.id}'`);
    gymId = createGym(env, owner.id, { name: 'Ledger Ñandú Gym', members: [{ id: member.id, role: 'client' }] });
    app = await startApp();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('record, filter, edit, delete with undo, switch months and export', async () => {
    const { page } = browser;
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'sign-in', () => signIn(page, owner));
    await page.goto(`${app.origin}/finances`);
    const screen = page.getByTestId('finances-screen');
    await screen.waitFor();
    await page.getByTestId('month-label').filter({ hasText: monthLabel(0) }).waitFor();
    assert.equal(await page.getByTestId('finances-export').isDisabled(), true, 'nothing to export in an empty month');

    const dialog = page.getByRole('dialog');
    const record = async (kind, { category, amount, currency, date, description, client }) => {
      await page.getByTestId(kind === 'income' ? 'record-income' : 'record-expense').click();
      await dialog.locator('#transaction-category').selectOption({ label: category });
      await dialog.locator('#transaction-amount').fill(amount);
      if (currency) await dialog.locator('#transaction-currency').fill(currency);
      if (date) await dialog.locator('#transaction-date').fill(date);
      if (client) await dialog.locator('#transaction-client').selectOption({ label: client });
      if (description) await dialog.locator('#transaction-description').fill(description);
      await dialog.getByTestId('transaction-save').click();
      await dialog.waitFor({ state: 'detached' });
    };

    await step(page, 'record', async () => {
      // A currency the core refuses keeps the dialog open with the field's error.
      await page.getByTestId('record-income').click();
      await dialog.locator('#transaction-amount').fill('10');
      await dialog.locator('#transaction-currency').fill('US');
      await dialog.getByTestId('transaction-save').click();
      await dialog.locator('.field-error').filter({ hasText: 'three-letter' }).waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();

      await record('income', {
        category: 'Membership',
        amount: '1500',
        description: 'Monthly fee, "premium" plan',
        client: '=SUM(A1:A9)',
      });
      await record('expense', { category: 'Rent', amount: '40.5' });
      await record('income', { category: 'Membership', amount: '999', currency: 'USD', description: 'Tourist pass' });
      await record('income', {
        category: 'Membership',
        amount: '7',
        date: `${monthKey(-1)}-15`,
        description: 'Last month',
      });
    });

    const rows = screen.locator('tbody tr');
    await rows.filter({ hasText: 'Tourist pass' }).waitFor();
    assert.equal(await rows.count(), 3, 'the row of the month before is not listed');
    assert.equal(await page.getByTestId('summary-income').textContent(), '+€1,500', 'the USD row is left out');
    assert.equal(await page.getByTestId('summary-expense').textContent(), '-€40.50');
    assert.equal(await page.getByTestId('summary-balance').textContent(), '+€1,459.50');
    await rows.filter({ hasText: 'Tourist pass' }).filter({ hasText: '+999 USD' }).waitFor();
    await rows.filter({ hasText: 'Monthly fee' }).filter({ hasText: '=SUM(A1:A9)' }).waitFor();

    await step(page, 'filter', async () => {
      await page.locator('#finances-filter-type').selectOption('expense');
      // The expense row is listed before the filter applies too: wait for an
      // income row to go.
      await rows.filter({ hasText: 'Tourist pass' }).waitFor({ state: 'detached' });
      await rows.filter({ hasText: '-40.5' }).waitFor();
      assert.equal(await rows.count(), 1);
      await page.locator('#finances-filter-type').selectOption('all');
      await rows.nth(2).waitFor();
    });

    await step(page, 'edit', async () => {
      await rows.filter({ hasText: '-40.5' }).getByRole('button', { name: 'Edit' }).click();
      await dialog.locator('#transaction-amount').fill('60');
      await dialog.getByTestId('transaction-save').click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByTestId('summary-balance').filter({ hasText: '+€1,440' }).waitFor();
    });

    await step(page, 'delete-undo', async () => {
      await rows.filter({ hasText: 'Tourist pass' }).getByRole('button', { name: 'Delete' }).click();
      await page.getByText('Transaction deleted').waitFor();
      await rows.filter({ hasText: 'Tourist pass' }).waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Undo' }).click();
      await rows.filter({ hasText: 'Tourist pass' }).waitFor();
    });

    await step(page, 'months', async () => {
      await page.getByRole('button', { name: 'Previous month' }).click();
      await page.getByTestId('month-label').filter({ hasText: monthLabel(-1) }).waitFor();
      await rows.filter({ hasText: 'Last month' }).waitFor();
      assert.equal(await rows.count(), 1);
      await page.getByTestId('summary-income').filter({ hasText: '+€7' }).waitFor();
      await page.getByRole('button', { name: 'Previous month' }).click();
      await page.getByText('No transactions this month').first().waitFor();
      await page.getByTestId('month-label').click();
      await page.getByTestId('month-label').filter({ hasText: monthLabel(0) }).waitFor();
      await rows.filter({ hasText: 'Tourist pass' }).waitFor();
    });

    await step(page, 'export-finances', async () => {
      const file = await download(page, 'finances-export');
      assert.match(file.name, new RegExp(`^ledger-nandu-gym-finances-${monthKey(0)}-\\d{4}-\\d{2}-\\d{2}\\.csv$`));
      checkFraming(file.bytes);
      const records = parse(file.text, { bom: true });
      assert.deepEqual(records[0], ['Date', 'Type', 'Category', 'Description', 'Member', 'Amount', 'Currency', 'Source']);
      const byDescription = new Map(records.slice(1).map((r) => [r[3], r]));
      assert.equal(records.length, 4);
      assert.deepEqual(byDescription.get('Monthly fee, "premium" plan'), [
        todayUtc,
        'Income',
        'Membership',
        'Monthly fee, "premium" plan',
        "'=SUM(A1:A9)",
        '1500',
        'EUR',
        'Manual',
      ]);
      assert.deepEqual(byDescription.get(''), [todayUtc, 'Expense', 'Rent', '', '', '60', 'EUR', 'Manual']);
      assert.equal(byDescription.get('Tourist pass')[6], 'USD');
      await page.getByText('File saved.').waitFor();
    });

    await step(page, 'export-members', async () => {
      await page.goto(`${app.origin}/clients`);
      await page.getByTestId(`status-${member.id}`).waitFor();
      const file = await download(page, 'clients-export');
      assert.match(file.name, /^ledger-nandu-gym-members-\d{4}-\d{2}-\d{2}\.csv$/);
      checkFraming(file.bytes);
      const records = parse(file.text, { bom: true });
      assert.deepEqual(records[0], [
        'Name',
        'Email',
        'Phone',
        'Status',
        'Dues amount',
        'Currency',
        'Billing period',
        'Paid through',
        'Joined',
      ]);
      assert.equal(records.length, 2);
      const [name, email, phone, status, amount, currency, period, paidThrough, joined] = records[1];
      assert.equal(name, "'=SUM(A1:A9)", 'the formula guard applies to the name');
      assert.equal(email, member.email);
      assert.equal(phone, '+1 (555) 010-2000', 'a telephone number is written unchanged');
      assert.equal(status, 'No plan');
      assert.deepEqual([amount, currency, period, paidThrough], ['', '', '', '']);
      assert.match(joined, /^\d{4}-\d{2}-\d{2}$/);
    });

    await step(page, 'toasts', async () => {
      // An undo toast and a notice raised right after it are both readable:
      // one stack, no toast drawn over another.
      await page.goto(`${app.origin}/finances`);
      await rows.filter({ hasText: 'Tourist pass' }).waitFor();
      await rows.filter({ hasText: 'Tourist pass' }).getByRole('button', { name: 'Delete' }).click();
      const stack = page.locator('.toast-stack [role="status"]');
      await stack.filter({ hasText: 'Transaction deleted' }).waitFor();
      await download(page, 'finances-export');
      await stack.filter({ hasText: 'File saved.' }).last().waitFor();
      const boxes = await stack.evaluateAll((els) =>
        els.map((el) => {
          const r = el.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
        }),
      );
      assert.ok(boxes.length >= 2, JSON.stringify(boxes));
      const viewport = page.viewportSize();
      for (const [i, a] of boxes.entries()) {
        assert.ok(a.top >= 0 && a.bottom <= viewport.height && a.right <= viewport.width, `toast ${i} is on screen`);
        for (const b of boxes.slice(i + 1)) assert.ok(a.bottom <= b.top || b.bottom <= a.top, 'toasts do not overlap');
      }
      await page.getByRole('button', { name: 'Undo' }).click();
      await rows.filter({ hasText: 'Tourist pass' }).waitFor();
    });

    // The ledger rows reach the backend once the undo window has passed.
    await invokeFromPage(page, 'plugin:syncStore|syncNow');
    for (let i = 0; i < 40 && Number(sql(`select count(*) from public.gym_finances where gym_id = '${gymId}'`)) < 4; i += 1)
      await page.waitForTimeout(500);
    assert.equal(Number(sql(`select count(*) from public.gym_finances where gym_id = '${gymId}'`)), 4);

    await step(page, 'sign-out-clears-toasts', async () => {
      await download(page, 'finances-export');
      await page.locator('.toast-stack [role="status"]').filter({ hasText: 'File saved.' }).last().waitFor();
      await page.getByTestId('sign-out').click();
      await page.getByTestId('login').waitFor();
      assert.equal(await page.locator('.toast-stack [role="status"]').count(), 0, 'no toast of the last session');
    });
  });
});
