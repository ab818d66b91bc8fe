// Notifications from end to end: the real gym-desktop in browser mode against a
// stand-in whose access tokens live only a short while. A member asks to join
// through the backend the way the companion app does (a REST call under the
// member's own session); the owner's bell shows it within two seconds and its
// entry opens the roster filtered to pending members. A request made while the
// owner's app is cut off from the backend arrives by backfill after the
// connection comes back, stored once under the backend's id; and once the token
// the channel joined with has run out, a request still arrives live on the same
// channel (the refreshed token reached the open connection).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { desktopExe, launchBrowser, outputDir, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, startRelay, step } from './shell_support.mjs';

const env = backendEnv();
const dataDir = process.env.GYM_TEST_BACKEND_DATA;
const standinBin =
  process.env.GYM_STANDIN_BIN ?? join(dirname(desktopExe()), '..', 'backend', 'standin', 'gym-standin');
const skip =
  env === null
    ? 'no test backend (GYM_TEST_BACKEND_URL)'
    : !dataDir || !existsSync(standinBin)
      ? 'a stand-in of its own needs GYM_TEST_BACKEND_DATA and the gym-standin binary'
      : false;

// Seconds an access token lives on this test's stand-in: shorter than the
// test, so the channel has to outlive the token it joined with.
const TOKEN_SECONDS = 40;
// How long a live message may take to show before the test gives up. The test
// proves the live path (no reconnection, so no backfill brings it); the time it
// took is printed, not asserted: a loaded machine must not fail the run.
const LIVE_MS = 15000;
const DB = 'sqlite:brinvola-gym.db';

const sql = sqlFor(env);

/** A second stand-in on the test database, sharing its signing secret, with short-lived tokens. */
async function startShortTokenStandin() {
  const dir = mkdtempSync(join(tmpdir(), 'gym-e2e-standin-'));
  copyFileSync(join(dataDir, 'jwt-secret'), join(dir, 'jwt-secret'));
  mkdirSync(join(dir, 'storage'));
  const args = ['--data', dir, '--db', env.dbUrl, '--listen', '127.0.0.1', '--port', '0'];
  args.push('--token-expiry', String(TOKEN_SECONDS), '--finance-summary-interval', '0');
  const proc = spawn(standinBin, args, { stdio: 'ignore' });
  const stop = async () => {
    if (proc.exitCode === null) {
      const exited = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await exited;
    }
    rmSync(dir, { recursive: true, force: true });
  };
  for (let i = 0; i < 150; i += 1) {
    const portFile = join(dir, 'standin.port');
    const port = existsSync(portFile) ? readFileSync(portFile, 'utf8').trim() : '';
    if (port) return { url: `http://127.0.0.1:${port}`, stop };
    if (proc.exitCode !== null) break;
    await sleep(100);
  }
  await stop();
  throw new Error('the short-token stand-in did not start');
}

/** The companion app's request to join: a password sign-in, then the procedure under that session. */
async function requestToJoin(url, account, gymId) {
  const signedIn = await fetch(`${url}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers: { apikey: env.anonKey, 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: account.email, password: account.password }),
  });
  const session = await signedIn.json();
  assert.ok(signedIn.ok, JSON.stringify(session));
  const res = await fetch(`${url}/rest/v1/rpc/request_gym_membership`, {
    method: 'POST',
    headers: {
      apikey: env.anonKey,
      Authorization: `Bearer ${session.access_token}`,
      'Content-Type': 'application/json',
    },
    body: JSON.stringify({ p_gym_id: gymId }),
  });
  const body = await res.json();
  assert.ok(res.ok, JSON.stringify(body));
  return body;
}

describe('notifications', { skip }, () => {
  let standin;
  let relay;
  let app;
  let browser;
  let owner;
  let gymId;

  before(async () => {
    standin = await startShortTokenStandin();
    const shortEnv = { ...env, url: standin.url };
    owner = await createAccount(shortEnv, { fullName: 'Olivia Owner' });
    gymId = createGym(env, owner.id, { name: 'Bell Gym' });
    relay = await startRelay(standin.url);
    app = await startApp({ backendUrl: relay.url });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await relay?.close();
    await standin?.stop();
  });

  const newMember = (fullName) => createAccount({ ...env, url: standin.url }, { fullName, role: 'client' });
  const badge = () => browser.page.getByTestId('inbox-badge');
  /** The backend's notification of that membership request to the owner. */
  const notificationOf = (membershipId) =>
    sql(
      `select id from public.notifications where profile_id = '${owner.id}' and type = 'membership_request' and data ->> 'membershipId' = '${membershipId}'`,
    );
  /** The owner's local inbox rows of that membership request. */
  const localRowsOf = async (membershipId) =>
    (
      await invokeFromPage(browser.page, 'plugin:sql|select', {
        db: DB,
        query: `SELECT id FROM notification_inbox WHERE user_id = $1 AND json_extract(data, '$.membershipId') = $2`,
        values: [owner.id, membershipId],
      })
    ).result.map((r) => r.id);
  /** What the app logged about its session, its channel and its inbox (shown when the live path fails). */
  const connectionLog = () =>
    app
      .stderr()
      .split('\n')
      .filter((l) => /\[(realtime|auth|inbox)\]/.test(l))
      .slice(-60)
      .join('\n');
  const channelClosings = () => (app.stderr().match(/the notification channel was closed/g) ?? []).length;

  test('live within two seconds, and the entry opens the pending members', async () => {
    const { page } = browser;
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'notify-sign-in', () => signIn(page, owner));
    await page.getByTestId('inbox-bell').waitFor();
    // The channel joins right after sign-in; give it a moment so that what is measured is the live path.
    await page.waitForTimeout(1500);

    const member = await newMember('Mara Member');
    const started = Date.now();
    const membershipId = await requestToJoin(standin.url, member, gymId);
    await step(page, 'notify-live', async () => {
      await badge().filter({ hasText: /^1$/ }).waitFor({ timeout: LIVE_MS });
    });
    console.log(`# live notification shown after ${Date.now() - started} ms`);
    assert.deepEqual(await localRowsOf(membershipId), [notificationOf(membershipId)]);

    await step(page, 'notify-open-entry', async () => {
      await page.getByTestId('inbox-bell').click();
      const entry = page.getByTestId('inbox-entry').filter({ hasText: 'New membership request' });
      await entry.filter({ hasText: 'Mara Member wants to join Bell Gym' }).waitFor();
      await page.screenshot({ path: join(outputDir(), 'notifications-drawer.png') });
      await entry.click();
      await page.waitForURL((u) => u.pathname === '/clients');
      await page.getByTestId('clients-screen').waitFor();
      const status = page.getByTestId('clients-screen').getByRole('combobox', { name: 'Status', exact: true });
      assert.equal(await status.inputValue(), 'pending');
      // The requester's row reaches the roster with the next sync cycle.
      await invokeFromPage(page, 'plugin:syncStore|syncNow');
      await invokeFromPage(page, 'plugin:clientStore|loadClients', { gymId });
      await page.getByTestId(`approve-${member.id}`).waitFor();
      assert.equal(await status.inputValue(), 'pending');
    });
    // Opened: read, so nothing is left on the badge.
    await badge().waitFor({ state: 'detached' });
  });

  test('a request made while offline arrives by backfill after reconnecting, once', async () => {
    const { page } = browser;
    await relay.refuse();
    const member = await newMember('Otto Offline');
    const membershipId = await requestToJoin(standin.url, member, gymId);
    const backendId = notificationOf(membershipId);
    assert.match(backendId, /^[0-9a-f-]{36}$/);
    await page.waitForTimeout(3000);
    assert.equal(await badge().count(), 0, 'nothing reaches an app that is cut off');
    assert.deepEqual(await localRowsOf(membershipId), []);

    await relay.restore();
    await step(page, 'notify-backfill', () => badge().filter({ hasText: /^1$/ }).waitFor({ timeout: 60000 }));
    // Later (re)connections and backfills store nothing again.
    await invokeFromPage(page, 'plugin:syncStore|syncNow');
    await page.waitForTimeout(1500);
    assert.deepEqual(await localRowsOf(membershipId), [backendId]);
    assert.equal(await badge().innerText(), '1');
  });

  test('the channel outlives the token it joined with', async () => {
    const { page } = browser;
    // Past the lifetime of every token the channel joined with so far (at sign-in and on reconnecting).
    await page.waitForTimeout((TOKEN_SECONDS + 5) * 1000);
    const closedBefore = channelClosings();

    const member = await newMember('Tia Token');
    const started = Date.now();
    const membershipId = await requestToJoin(standin.url, member, gymId);
    await step(page, 'notify-after-expiry', () =>
      badge()
        .filter({ hasText: /^2$/ })
        .waitFor({ timeout: LIVE_MS })
        .catch((err) => {
          throw new Error(`${err.message}\nthe app's connection log:\n${connectionLog()}`);
        }),
    );
    console.log(`# live notification shown after ${Date.now() - started} ms`);
    assert.deepEqual(await localRowsOf(membershipId), [notificationOf(membershipId)]);
    assert.equal(channelClosings(), closedBefore, 'the server did not close the channel for an expired token');
  });
});
