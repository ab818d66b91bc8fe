// The application frame against the real core (browser mode) and the real
// stand-in backend: redirects while signed out, navigation by role, the path
// guard, preferences across a restart, the sync pill and drawer, languages.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, outputDir, startApp } from './harness.mjs';
import {
  backendEnv,
  createAccount,
  createGym,
  invokeFromPage,
  pathOf,
  registeredStores,
  signIn,
  startRelay,
  step,
  waitForLogin,
} from './shell_support.mjs';

const env = backendEnv();
const OWNER_NAV = ['dashboard', 'clients', 'staff', 'classes', 'routines', 'finances', 'services', 'agenda', 'patients'];

async function navKeys(page) {
  return page.locator('[data-testid="nav"] [data-nav]').evaluateAll((els) => els.map((e) => e.getAttribute('data-nav')));
}

describe('signed out', () => {
  let app;
  let browser;
  before(async () => {
    app = await startApp();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('every path redirects to /login without a history entry', async (t) => {
    const { page } = browser;
    await page.goto(app.url);
    if (!(await registeredStores(page)).auth) return t.skip('the session store is not in this build yet');
    await waitForLogin(page);
    for (const path of ['/', '/clients', '/clients/abc', '/settings', '/agenda', '/no-such-page', '/create-gym']) {
      await step(page, 'signed-out-redirect', async () => {
        await page.goto(`${app.origin}${path}`);
        await waitForLogin(page);
        assert.equal(pathOf(page), '/login', `from ${path}`);
      });
    }
    await page.goto(`${app.origin}/clients`);
    await page.waitForURL('**/login');
    await page.goBack();
    assert.notEqual(pathOf(page), '/clients', 'the refused path is not in the history');
  });
});

describe('signed in', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let owner;
  let practitioner;
  let stores = { auth: false, sync: false };
  before(async () => {
    const app = await startApp();
    const browser = await launchBrowser();
    try {
      await browser.page.goto(app.url);
      stores = await registeredStores(browser.page);
    } finally {
      await browser.close();
      await app.stop();
    }
    if (!stores.auth) return;
    owner = await createAccount(env, { fullName: 'Olivia Owner' });
    practitioner = await createAccount(env, { fullName: 'Pablo Practitioner' });
    createGym(env, owner.id, { members: [{ id: practitioner.id, role: 'practitioner' }] });
  });

  test('an owner sees the owner navigation; the layout in both themes', async (t) => {
    if (!stores.auth) return t.skip('the session store is not in this build yet');
    const app = await startApp();
    const browser = await launchBrowser();
    try {
      const { page } = browser;
      await page.goto(app.url);
      await waitForLogin(page);
      await step(page, 'owner-sign-in', () => signIn(page, owner));
      await page.waitForURL((u) => u.pathname === '/');
      assert.deepEqual(await navKeys(page), OWNER_NAV);
      assert.equal(await page.locator('.gym-name').textContent(), 'Northside Strength');
      // an owner is never redirected, even to a path the navigation does not list
      await page.goto(`${app.origin}/availability`);
      await page.getByTestId('sidebar').waitFor();
      assert.equal(pathOf(page), '/availability');
      await page.goto(`${app.origin}/clients`);
      await page.getByTestId('sidebar').waitFor();
      for (const theme of ['dark', 'light']) {
        await invokeFromPage(page, 'plugin:uiStore|setTheme', { theme });
        await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, theme === 'dark');
        await page.waitForTimeout(250); // let transitions settle for the picture
        await page.screenshot({ path: join(outputDir(), `layout-${theme}.png`) });
      }
    } finally {
      await browser.close();
      await app.stop();
    }
  });

  test('a practitioner lands on /agenda and is sent away from /clients', async (t) => {
    if (!stores.auth) return t.skip('the session store is not in this build yet');
    const app = await startApp();
    const browser = await launchBrowser();
    try {
      const { page } = browser;
      await page.goto(app.url);
      await waitForLogin(page);
      await step(page, 'practitioner-sign-in', () => signIn(page, practitioner));
      await page.waitForURL('**/agenda');
      assert.deepEqual(await navKeys(page), ['agenda', 'patients', 'availability']);
      assert.equal(await page.getByTestId('inbox-slot').count(), 0, 'no inbox for a practitioner');
      for (const [path, expected] of [
        ['/clients', '/agenda'],
        ['/agendax', '/agenda'],
        ['/clients/some-member', '/agenda'],
        ['/patients', '/patients'],
        ['/settings', '/settings'],
      ]) {
        await page.goto(`${app.origin}${path}`);
        await page.getByTestId('sidebar').waitFor();
        await page.waitForURL((u) => u.pathname === expected);
        assert.equal(pathOf(page), expected, `from ${path}`);
      }
    } finally {
      await browser.close();
      await app.stop();
    }
  });

  test('the sidebar state and the theme survive a restart', async (t) => {
    if (!stores.auth) return t.skip('the session store is not in this build yet');
    let app = await startApp();
    const configDir = app.configDir;
    let browser = await launchBrowser();
    try {
      let { page } = browser;
      await page.goto(app.url);
      await waitForLogin(page);
      await signIn(page, owner);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true, 'dark by default');
      await page.getByTestId('collapse-sidebar').click();
      await page.locator('[data-testid="sidebar"][data-collapsed="true"]').waitFor();
      await page.getByTestId('dark-mode').click();
      await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
      // collapsed: labels hidden, tooltips kept
      assert.equal(await page.locator('[data-nav="clients"]').getAttribute('title'), 'Clients');
      assert.equal(await page.locator('[data-nav="clients"] span').count(), 0);
      await app.stop({ keepConfig: true });
      const firstLog = app.stderr();
      await browser.close();

      app = await startApp({ configDir });
      browser = await launchBrowser();
      page = browser.page;
      await page.goto(app.url);
      await page.getByTestId('sidebar').waitFor({ timeout: 30000 });
      // The session came back from the owner-only file, and no token reached a log.
      const secretsFile = join(configDir, 'secrets.json');
      assert.equal(statSync(secretsFile).mode & 0o777, 0o600);
      const sessions = Object.values(JSON.parse(readFileSync(secretsFile, 'utf8'))).map((v) => JSON.parse(v));
      assert.equal(sessions.length, 1);
      for (const token of [sessions[0].access_token, sessions[0].refresh_token]) {
        assert.ok(token, 'the stored session carries its tokens');
        assert.ok(!firstLog.includes(token) && !app.stderr().includes(token), 'a token reached the log');
      }
      assert.equal(await page.getByTestId('sidebar').getAttribute('data-collapsed'), 'true');
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
      await page.waitForTimeout(250);
      await page.screenshot({ path: join(outputDir(), 'layout-collapsed-after-restart.png') });
    } finally {
      await browser.close();
      await app.stop({ keepConfig: false });
    }
  });

  test('a language switch changes every visible text', async (t) => {
    if (!stores.auth) return t.skip('the session store is not in this build yet');
    const app = await startApp();
    const browser = await launchBrowser();
    try {
      const { page } = browser;
      await page.goto(app.url);
      await waitForLogin(page);
      await signIn(page, owner);
      await page.goto(`${app.origin}/settings`);
      await page.getByTestId('sync-settings').waitFor();
      const english = await page.locator('#root').innerText();
      await page.locator('[data-settings-section="language"] [data-language="es"]').click();
      await page.getByRole('heading', { name: 'Configuración' }).waitFor();
      const spanish = await page.locator('#root').innerText();
      const englishLines = new Set(english.split('\n').map((l) => l.trim()).filter(Boolean));
      // Texts that are the same in both languages or not translated at all: names,
      // and the language names (each written in its own language).
      // The settings page adds the e-mail address (its label and "Legal" are the same in both),
      // the avatar's initial, an empty phone, the currency's code and name, and
      // the time zone list (zone names are not translated).
      const same = new Set(['Northside Strength', 'Olivia Owner', 'Staff', 'Agenda', 'English', 'Español', 'Italiano']);
      for (const l of [owner.email, 'Email', 'Legal', 'O', '—']) same.add(l);
      const untranslated = (l) => /^[\d:· ]+$/.test(l) || /^[A-Z]{3} · /.test(l) || /^([A-Za-z_-]+\/)+[A-Za-z0-9_+-]+$|^UTC$/.test(l);
      const unchanged = spanish
        .split('\n')
        .map((l) => l.trim())
        .filter((l) => l && englishLines.has(l) && !same.has(l) && !untranslated(l));
      assert.deepEqual(unchanged, [], 'texts still in English after switching to Spanish');
      assert.ok(spanish.includes('Clientes'));
      await page.locator('[data-settings-section="language"] [data-language="it"]').click();
      await page.getByRole('heading', { name: 'Impostazioni' }).waitFor();
      assert.ok((await page.locator('#root').innerText()).includes('Clienti'));
      await page.screenshot({ path: join(outputDir(), 'layout-italian.png') });
    } finally {
      await browser.close();
      await app.stop();
    }
  });

  test('an unreachable backend: the pill, the drawer, the settings and the sign-out question agree', async (t) => {
    if (!stores.auth || !stores.sync) return t.skip('the session or sync store is not in this build yet');
    const relay = await startRelay(process.env.GYM_TEST_BACKEND_URL);
    const app = await startApp({ backendUrl: relay.url });
    const browser = await launchBrowser();
    try {
      const { page } = browser;
      await page.goto(app.url);
      await waitForLogin(page);
      await signIn(page, owner);
      const pill = page.getByTestId('sync-pill');
      assert.equal((await invokeFromPage(page, 'plugin:syncStore|syncNow')).ok, true);
      await page.locator('[data-testid="sync-pill"][data-state="synced"]').waitFor({ timeout: 30000 });

      // Connections refused: "Sync now" says so, and nothing says "Synced".
      await relay.refuse();
      await page.goto(`${app.origin}/settings`);
      await page.getByTestId('sync-settings').waitFor();
      await step(page, 'unreachable-sync-now', async () => {
        await page.getByTestId('sync-settings').getByRole('button', { name: 'Sync now' }).click();
        await page.getByTestId('sync-now-error').filter({ hasText: "Couldn't reach the server" }).waitFor({ timeout: 30000 });
        await page.locator('[data-testid="sync-pill"][data-state="failed"]').waitFor();
        assert.equal(await pill.innerText(), 'Sync failed');
      });

      // A change made meanwhile waits, and every place counts it the same.
      const insert = await invokeFromPage(page, 'plugin:sql|execute', {
        db: 'sqlite:brinvola-gym.db',
        query: `INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, recorded_by, transaction_date, created_at, pending_sync)
                VALUES ($1, $2, $3, 10, 'EUR', $4, '2026-01-05', $5, 1)`,
        values: [crypto.randomUUID(), crypto.randomUUID(), crypto.randomUUID(), owner.id, Math.floor(Date.now() / 1000)],
      });
      assert.equal(insert.ok, true, JSON.stringify(insert));
      await invokeFromPage(page, 'plugin:syncStore|refreshUnsyncedCount');
      await step(page, 'unreachable-waiting', async () => {
        await page.locator('[data-testid="sync-pill"][data-state="failed"]').filter({ hasText: '1 waiting' }).waitFor();
        assert.equal(await pill.innerText(), 'Sync failed · 1 waiting');
        await page.getByTestId('sync-settings-line').filter({ hasText: '1 change is waiting to be sent to the server.' }).waitFor();
        await pill.click();
        const drawer = page.getByRole('dialog', { name: 'Sync failed' });
        await drawer.waitFor();
        const lines = await drawer.getByTestId('sync-status-line').allInnerTexts();
        assert.deepEqual(lines, [
          "The last sync failed: Couldn't reach the server. Check your connection and try again.",
          '1 change is waiting to be sent to the server.',
        ]);
        assert.equal(await drawer.getByText('Nothing is waiting. Everything is saved.').count(), 0);
        await page.keyboard.press('Escape');
        await drawer.waitFor({ state: 'detached' });
        await page.getByTestId('sign-out').click();
        const question = page.getByRole('dialog', { name: 'Unsynced changes' });
        await question.getByText('1 change has not reached the server yet. Signing out discards it.').waitFor();
        await page.keyboard.press('Escape');
        await question.waitFor({ state: 'detached' });
      });

      // A backend that takes connections and never answers: the cycle gives up
      // on it and says the server took too long.
      await relay.hang();
      await step(page, 'hanging-sync-now', async () => {
        // A retry of the refused cycle may still be finishing when the relay
        // starts hanging: the call that joins it reports that cycle's error.
        let answer;
        for (let i = 0; i < 3; i += 1) {
          answer = await invokeFromPage(page, 'plugin:syncStore|syncNow');
          assert.equal(answer.ok, false);
          if (/The server took too long to answer/.test(JSON.stringify(answer))) break;
        }
        assert.match(JSON.stringify(answer), /The server took too long to answer/);
        await page.locator('[data-testid="sync-pill"][data-state="failed"]').waitFor();
        assert.equal(await pill.innerText(), 'Sync failed · 1 waiting');
      });
    } finally {
      await browser.close();
      await app.stop();
      await relay.close();
    }
  });

  test('the sync pill: Synced after a cycle, Offline with the web view offline, a rejected row in the drawer', async (t) => {
    if (!stores.auth || !stores.sync) return t.skip('the session or sync store is not in this build yet');
    const app = await startApp();
    const browser = await launchBrowser();
    try {
      const { page } = browser;
      await page.goto(app.url);
      await waitForLogin(page);
      await signIn(page, owner);
      const pill = page.getByTestId('sync-pill');
      await step(page, 'pill-synced', async () => {
        assert.equal((await invokeFromPage(page, 'plugin:syncStore|syncNow')).ok, true);
        await page.locator('[data-testid="sync-pill"][data-state="synced"]').waitFor({ timeout: 30000 });
        assert.match(await pill.innerText(), /^Synced · \d\d:\d\d$/);
      });

      await step(page, 'pill-offline', async () => {
        await page.evaluate(() => {
          Object.defineProperty(Navigator.prototype, 'onLine', { configurable: true, get: () => false });
          window.dispatchEvent(new Event('offline'));
        });
        await page.locator('[data-testid="sync-pill"][data-state="offline"]').waitFor();
        assert.match(await pill.innerText(), /^Offline/);
        await page.getByTestId('offline-banner').waitFor();
        await page.evaluate(() => {
          Object.defineProperty(Navigator.prototype, 'onLine', { configurable: true, get: () => true });
          window.dispatchEvent(new Event('online'));
        });
        await page.getByTestId('offline-banner').waitFor({ state: 'detached' });
      });

      await step(page, 'drawer-rejected-row', async () => {
        // A finance entry for a gym the user does not belong to: the backend refuses it.
        const db = 'sqlite:brinvola-gym.db';
        const now = Math.floor(Date.now() / 1000);
        const insert = await invokeFromPage(page, 'plugin:sql|execute', {
          db,
          query: `INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, recorded_by, transaction_date, created_at, pending_sync)
                  VALUES ($1, $2, $3, 10, 'EUR', $4, '2026-01-05', $5, 1)`,
          values: [crypto.randomUUID(), crypto.randomUUID(), crypto.randomUUID(), owner.id, now],
        });
        assert.equal(insert.ok, true, JSON.stringify(insert));
        await invokeFromPage(page, 'plugin:syncStore|syncNow');
        await page.locator('[data-testid="sync-pill"][data-state="attention"]').waitFor({ timeout: 30000 });
        await pill.click();
        const drawer = page.getByRole('dialog', { name: 'Changes not saved' });
        await drawer.waitFor();
        const rows = drawer.getByTestId('sync-issue');
        assert.equal(await rows.count(), 1);
        assert.match(await rows.first().innerText(), /Finances/);
        await page.locator('.drawer-layer.is-entered').waitFor();
        await page.waitForTimeout(300); // the panel slides in over 200 ms
        await page.screenshot({ path: join(outputDir(), 'sync-issues-drawer.png') });
        // retry: the backend refuses again and the row stays listed
        await drawer.getByRole('button', { name: 'Try again' }).click();
        await drawer.getByRole('button', { name: 'Try again' }).waitFor({ state: 'visible' });
        await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
        assert.equal(await rows.count(), 1);
        // discard, after confirming, removes it
        await rows.first().getByRole('button', { name: 'Discard' }).click();
        await rows.first().getByRole('button', { name: 'Yes, discard' }).click();
        // Nothing left: the drawer says so under the plain status title.
        await page.getByRole('dialog', { name: 'Sync status' }).getByTestId('sync-issues-none').waitFor({ timeout: 30000 });
        await page.keyboard.press('Escape');
        await drawer.waitFor({ state: 'detached' });
      });
    } finally {
      await browser.close();
      await app.stop();
    }
  });
});
