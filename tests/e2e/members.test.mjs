// Members and dues from end to end: the real gym-desktop in browser mode against
// the stand-in backend. An owner approves a membership request, gives the member
// a monthly plan with a first payment, takes a second payment while offline,
// comes back online and finds exactly two payments on the backend; a payment the
// backend refuses five times is rolled back, and the plan's failure shows in the
// sync issues until it is discarded. Payments taken offline cannot be edited or
// deleted before they are sent, and reach the backend as the payments they are.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, step } from './shell_support.mjs';

const env = backendEnv();

const sql = sqlFor(env);

/** "YYYY-MM-DD" of today on the device's calendar shifted by `months`, clamped like the dues rules. */
function dayMonthsAgo(months) {
  const now = new Date();
  const d = new Date(now.getFullYear(), now.getMonth() - months, Math.min(now.getDate(), 28));
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

describe('members and dues', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let app;
  let browser;
  let owner;
  let member;
  let gymId;
  let category;

  before(async () => {
    owner = await createAccount(env, { fullName: 'Olivia Owner' });
    member = await createAccount(env, { fullName: 'Marta Member', role: 'client' });
    gymId = createGym(env, owner.id, { name: 'Dues Gym' });
    sql(`insert into public.gym_memberships (gym_id, profile_id, role, status) values ('${gymId}', '${member.id}', 'client', 'pending')`);
    category = sql(`select id from public.finance_categories where gym_id = '${gymId}' and name = 'membership'`);
    app = await startApp();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  const backendPayments = () =>
    Number(sql(`select count(*) from public.gym_finances where gym_id = '${gymId}' and client_id = '${member.id}' and source = 'dues'`));
  const backendPaidThrough = () => sql(`select coalesce(paid_through::text, '') from public.gym_member_billing where profile_id = '${member.id}'`);

  test('approve, plan with a first payment, an offline payment, and the replay after reconnecting', async () => {
    const { page } = browser;
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'sign-in', () => signIn(page, owner));
    await page.goto(`${app.origin}/clients`);
    await page.getByTestId('clients-screen').waitFor();

    await step(page, 'approve', async () => {
      await page.getByTestId(`approve-${member.id}`).click();
      await page.getByTestId(`status-${member.id}`).and(page.locator('[data-status="noPlan"]')).waitFor({ timeout: 30000 });
    });
    assert.equal(sql(`select status from public.gym_memberships where profile_id = '${member.id}'`), 'active');

    // A monthly plan that started two months ago, with its first payment: one period still due.
    const cycleStart = dayMonthsAgo(2);
    const saved = await invokeFromPage(page, 'plugin:clientStore|saveDuesPlan', {
      gymId,
      profileId: member.id,
      values: { amount: '30', currency: 'EUR', period: 'monthly', cycleStart },
      firstPayment: { categoryId: category },
    });
    assert.deepEqual(saved.ok ? saved.result : saved, { firstPayment: 'queued' });
    await invokeFromPage(page, 'plugin:syncStore|syncNow');
    assert.equal(backendPayments(), 1);
    const afterFirst = backendPaidThrough();
    assert.equal(afterFirst, dayMonthsAgo(1));

    // The core loses the network (as the page reports it): the payment is queued and mirrored at once.
    await invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: false });
    await invokeFromPage(page, 'plugin:clientStore|loadClients', { gymId });
    await step(page, 'offline-payment', async () => {
      await page.getByTestId(`pay-${member.id}`).click();
      // An emptied "paid on" date is refused in the dialog, with nothing queued.
      await page.getByTestId('dues-paid-on').fill('');
      await page.getByTestId('dues-register-confirm').click();
      await page.locator('.field-error').first().waitFor();
      await page.getByTestId('dues-paid-on').fill(dayMonthsAgo(0));
      await page.getByTestId('dues-register-confirm').click();
      await page.getByTestId(`status-${member.id}`).and(page.locator(`[data-paid-through="${dayMonthsAgo(0)}"]`)).waitFor();
    });
    const local = await invokeFromPage(page, 'plugin:financeStore|listClientTransactions', { gymId, clientId: member.id, limit: 10 });
    assert.equal(local.result.length, 2, 'the income is in the finance store at once');
    assert.equal(backendPayments(), 1, 'nothing reached the backend while offline');

    // Back online: the next cycle replays the call and the pull confirms the plan.
    await invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: true });
    await invokeFromPage(page, 'plugin:syncStore|syncNow');
    for (let i = 0; i < 60 && backendPayments() < 2; i += 1) await page.waitForTimeout(500);
    assert.equal(backendPayments(), 2);
    assert.equal(backendPaidThrough(), dayMonthsAgo(0));
    const ids = sql(`select string_agg(id::text, ',' order by id) from public.gym_finances where client_id = '${member.id}'`);
    const localIds = (await invokeFromPage(page, 'plugin:financeStore|listClientTransactions', { gymId, clientId: member.id, limit: 10 }))
      .result.map((t) => t.id)
      .sort()
      .join(',');
    assert.equal(localIds, ids, 'the backend rows carry the ids of the optimistic ones');
  });

  test('a payment the backend refuses five times is rolled back', async () => {
    const { page } = browser;
    // Paused on the backend behind the desk's back: every replay is refused.
    sql(`update public.gym_member_billing set status = 'paused' where profile_id = '${member.id}'`);
    const answer = await invokeFromPage(page, 'plugin:clientStore|registerDuesPayment', {
      gymId,
      profileId: member.id,
      payment: { categoryId: category, amount: '30', transactionDate: dayMonthsAgo(0) },
    });
    assert.ok(answer.ok, JSON.stringify(answer));
    const count = async () =>
      (await invokeFromPage(page, 'plugin:financeStore|listClientTransactions', { gymId, clientId: member.id, limit: 10 })).result.length;
    assert.equal(await count(), 3);
    for (let i = 0; i < 6; i += 1) await invokeFromPage(page, 'plugin:syncStore|syncNow');
    assert.equal(await count(), 2, 'the optimistic transaction is gone');
    assert.equal(backendPayments(), 2);
    // The sync status tells of the given-up action: the notice, and a row for the plan in the issues drawer
    // that later cycles leave in place until the user discards it.
    await step(page, 'failure-shown', () => page.getByRole('alert').filter({ hasText: "An action couldn't be synced" }).waitFor());
    await invokeFromPage(page, 'plugin:syncStore|syncNow');
    const drawer = page.getByRole('dialog', { name: 'Changes not saved' });
    await step(page, 'failure-in-drawer', async () => {
      await page.getByTestId('sync-pill').and(page.locator('[data-state="attention"]')).waitFor();
      await page.getByTestId('sync-pill').click();
      await drawer.getByTestId('sync-issue').filter({ hasText: 'Member dues' }).waitFor();
      assert.equal(await drawer.getByTestId('sync-issue').count(), 1);
      await drawer.getByRole('button', { name: 'Discard', exact: true }).click();
      await drawer.getByRole('button', { name: 'Yes, discard' }).click();
      // Nothing left: the drawer says so under the plain status title.
      const emptied = page.getByRole('dialog', { name: 'Sync status' });
      await emptied.getByTestId('sync-issues-none').waitFor();
      await emptied.getByRole('button', { name: 'Close', exact: true }).click();
    });
    await invokeFromPage(page, 'plugin:clientStore|loadClients', { gymId });
    await page.getByTestId(`status-${member.id}`).and(page.locator('[data-status="paused"]')).waitFor();
  });

  test('payments still being sent cannot be edited or deleted, and then count in full', async () => {
    const { page } = browser;
    sql(`update public.gym_member_billing set status = 'active' where profile_id = '${member.id}'`);
    await invokeFromPage(page, 'plugin:syncStore|syncNow');
    const before = backendPaidThrough();
    const localIds = async () =>
      (await invokeFromPage(page, 'plugin:financeStore|listClientTransactions', { gymId, clientId: member.id, limit: 10 })).result.map(
        (t) => t.id,
      );
    const known = new Set(await localIds());

    await invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: false });
    for (let i = 0; i < 2; i += 1) {
      const answer = await invokeFromPage(page, 'plugin:clientStore|registerDuesPayment', {
        gymId,
        profileId: member.id,
        payment: { categoryId: category, amount: '30', transactionDate: dayMonthsAgo(0) },
      });
      assert.ok(answer.ok, JSON.stringify(answer));
    }
    const [edited, deleted] = (await localIds()).filter((id) => !known.has(id));
    assert.ok(edited && deleted, 'both payments are mirrored at once');

    // Edit before the replay, delete before the replay: refused with the reason, nothing changes.
    const edit = await invokeFromPage(page, 'plugin:financeStore|updateTransaction', { id: edited, patch: { amount: 45 } });
    const remove = await invokeFromPage(page, 'plugin:financeStore|deleteTransaction', { id: deleted });
    for (const refused of [edit, remove]) {
      assert.equal(refused.ok, false, JSON.stringify(refused));
      assert.match(refused.error.userMessage, /still being sent/);
    }

    await invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: true });
    await invokeFromPage(page, 'plugin:syncStore|syncNow');
    const applied = () =>
      sql(`select string_agg(amount || ' ' || source, ',') from public.gym_finances where id in ('${edited}', '${deleted}')`);
    for (let i = 0; i < 60 && applied() !== '30.00 dues,30.00 dues'; i += 1) await page.waitForTimeout(500);
    assert.equal(applied(), '30.00 dues,30.00 dues');
    const next = (day) =>
      sql(`select public.dues_next_due_after(cycle_start, period, '${day}')::text from public.gym_member_billing where profile_id = '${member.id}'`);
    assert.equal(backendPaidThrough(), next(next(before)), 'both payments advanced the plan');

    // Sent: the rows are the desk's again, and a deletion now stays deleted.
    assert.ok((await invokeFromPage(page, 'plugin:financeStore|updateTransaction', { id: edited, patch: { description: 'cash' } })).ok);
    assert.ok((await invokeFromPage(page, 'plugin:financeStore|deleteTransaction', { id: deleted })).ok);
    // Pushed once its undo window has passed, and the next pulls do not bring it back.
    const pushed = () =>
      sql(`select (select description from public.gym_finances where id = '${edited}') || ' ' || (select count(*) from public.gym_finances where id = '${deleted}')`);
    for (let i = 0; i < 60 && pushed() !== 'cash 0'; i += 1) {
      await invokeFromPage(page, 'plugin:syncStore|syncNow');
      await page.waitForTimeout(500);
    }
    assert.equal(pushed(), 'cash 0');
    await invokeFromPage(page, 'plugin:syncStore|syncNow');
    const after = await localIds();
    assert.ok(after.includes(edited) && !after.includes(deleted), JSON.stringify(after));
  });
});
