// The roster at the smallest window the app allows (960×640), in each language:
// every row action can be clicked where it is, without scrolling sideways, and
// the status chips keep to one line. The payment dialog is sent with Enter.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, step } from './shell_support.mjs';

const env = backendEnv();

const sql = sqlFor(env);

/** What the roster shows of its actions and chips, measured in the page. */
function measureRoster(page) {
  return page.evaluate(() => {
    const overflow = (el) => (el ? el.scrollWidth - el.clientWidth : 0);
    const buttons = [...document.querySelectorAll('[data-testid="clients-screen"] tbody tr button')].map((b) => {
      const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return { text: b.textContent, right: Math.round(r.right), reachable: r.width > 0 && b.contains(hit) };
    });
    const chips = [...document.querySelectorAll('[data-testid^="status-"] .badge')].map((c) => {
      const range = document.createRange();
      range.selectNodeContents(c);
      const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      return { text: c.textContent, lines: tops.size };
    });
    return {
      width: window.innerWidth,
      overflow: {
        page: overflow(document.documentElement),
        main: overflow(document.querySelector('.main-area')),
        table: overflow(document.querySelector('.table-frame')),
      },
      buttons,
      chips,
    };
  });
}

describe('the roster in a small window', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let app;
  let browser;
  let owner;
  let asking;
  let owing;
  let gymId;

  before(async () => {
    owner = await createAccount(env, { fullName: 'Olivia Owner' });
    asking = await createAccount(env, { fullName: 'Maximiliana Constanza Etcheverry-Villanueva', role: 'client' });
    owing = await createAccount(env, { fullName: 'Bartolomeo Giancarlo Santangelo-Ricciardi', role: 'client' });
    gymId = createGym(env, owner.id, { name: 'Small Window Gym', members: [{ id: owing.id, role: 'client' }] });
    sql(`insert into public.gym_memberships (gym_id, profile_id, role, status) values ('${gymId}', '${asking.id}', 'client', 'pending');
         insert into public.gym_member_billing (gym_id, profile_id, amount, currency, period, cycle_start, paid_through)
           values ('${gymId}', '${owing.id}', 12345.67, 'EUR', 'monthly', current_date - 180, current_date - 90)`);
    app = await startApp();
    browser = await launchBrowser();
    await browser.page.setViewportSize({ width: 960, height: 640 });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('every action is reachable and every chip is one line, in each language', async () => {
    const { page } = browser;
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'sign-in', () => signIn(page, owner));
    await page.goto(`${app.origin}/clients`);
    await page.getByTestId(`approve-${asking.id}`).waitFor({ timeout: 30000 });
    await page.getByTestId(`status-${owing.id}`).and(page.locator('[data-status="overdue"]')).waitFor({ timeout: 30000 });

    // Each language with its word for "Approve" and its way of writing the amount owed: the roster
    // is drawn again in the new language, with the core's amounts reworded too.
    for (const [language, approve, amount] of [
      ['en', 'Approve', /\d,\d{3}\.\d{2}/],
      ['es', 'Aprobar', /\d\.\d{3},\d{2}/],
      ['it', 'Approva', /\d\.\d{3},\d{2}/],
    ]) {
      await invokeFromPage(page, 'plugin:uiStore|setLanguage', { language });
      await page.getByTestId(`approve-${asking.id}`).filter({ hasText: approve }).waitFor();
      await page.getByTestId(`status-${owing.id}`).filter({ hasText: amount }).waitFor();
      await step(page, `roster-${language}`, async () => {
        const m = await measureRoster(page);
        assert.equal(m.width, 960);
        assert.deepEqual(m.overflow, { page: 0, main: 0, table: 0 }, `${language}: nothing scrolls sideways`);
        // Approve, Reject and Register payment.
        assert.equal(m.buttons.length, 3, `${language}: ${JSON.stringify(m.buttons)}`);
        for (const b of m.buttons) {
          assert.ok(b.reachable && b.right <= 960, `${language}: "${b.text}" is not clickable where it is (${JSON.stringify(b)})`);
        }
        assert.equal(m.chips.length, 2);
        for (const c of m.chips) assert.equal(c.lines, 1, `${language}: the chip "${c.text}" wraps`);
      });
    }
    await invokeFromPage(page, 'plugin:uiStore|setLanguage', { language: 'en' });
  });

  test('Enter in the payment dialog registers the payment', async () => {
    const { page } = browser;
    const before = await page.getByTestId(`status-${owing.id}`).getAttribute('data-paid-through');
    await page.getByTestId(`pay-${owing.id}`).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByTestId('dues-amount').waitFor();
    await dialog.getByTestId('dues-amount').press('Enter');
    await step(page, 'enter-submits', async () => {
      await dialog.waitFor({ state: 'detached' });
      await page.getByText(/Payment of .* registered/).first().waitFor();
    });
    const after = await page.getByTestId(`status-${owing.id}`).getAttribute('data-paid-through');
    assert.ok(after > before, `paid through moved on from ${before} to ${after}`);
  });
});
