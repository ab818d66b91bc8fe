// Accounts and gym onboarding from end to end: the real gym-desktop in browser
// mode against the stand-in backend. Registration, gym creation, sign-out and
// sign-in with the password; a pending staff invitation; browser sign-in
// through the local provider page with the deep link handed over by a second
// launch; and a sign-out that asks first while a change is still waiting.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { launchBrowser, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, step } from './shell_support.mjs';

const env = backendEnv();

const sql = sqlFor(env);

// The system opener of browser mode is "xdg-open": a stand-in on PATH records
// the URL the application asks to open instead of starting a browser.
function fakeOpener() {
  const dir = mkdtempSync(join(tmpdir(), 'gym-opener-'));
  const log = join(dir, 'opened.txt');
  writeFileSync(join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${log}"\n`);
  chmodSync(join(dir, 'xdg-open'), 0o755);
  return {
    path: dir,
    opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

async function waitFor(fn, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function signOutFromFrame(page) {
  await page.getByTestId('sign-out').click();
  await page.waitForURL((u) => u.pathname === '/login', { timeout: 30000 });
}

describe('accounts and onboarding', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let app;
  let browser;
  let opener;
  const savedPath = process.env.PATH;

  before(async () => {
    opener = fakeOpener();
    process.env.PATH = `${opener.path}:${savedPath}`;
    app = await startApp();
    process.env.PATH = savedPath;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    opener?.remove();
  });

  test('register, create a gym, sign out, a wrong password, then sign in', async () => {
    const { page } = browser;
    const email = `acc-${randomUUID().slice(0, 8)}@e2e.quorvin.example`;
    const password = `pw-${randomUUID()}`;
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();
    await page.getByRole('link', { name: 'Sign Up' }).click();
    await page.getByTestId('register').waitFor();

    await step(page, 'register', async () => {
      await page.locator('#register-name').fill('Rita Register');
      await page.locator('#register-email').fill(email);
      await page.locator('#register-password').fill('short7!');
      await page.getByTestId('register-submit').click();
      // The form does not submit a password under 8 characters, and says why in the app's own words.
      await page.getByText('Password must be at least 8 characters.').waitFor();
      assert.equal(await page.getByTestId('register').count(), 1);
      await page.locator('#register-password').fill(password);
      await page.getByTestId('register-submit').click();
      await page.getByTestId('create-gym').waitFor({ timeout: 30000 });
    });

    await step(page, 'create-gym', async () => {
      await page.locator('#gym-name').fill('Gimnasio Ñandú Centro');
      await waitFor(async () => (await page.locator('#gym-slug').inputValue()) === 'gimnasio-nandu-centro', 'the slug suggestion');
      await page.locator('#gym-slug').fill(`rita-${randomUUID().slice(0, 8)}`);
      await page.getByTestId('create-gym-submit').click();
      await page.getByTestId('sidebar').waitFor({ timeout: 30000 });
    });
    const ownerId = sql(`select id from auth.users where email = '${email}'`);
    assert.equal(sql(`select count(*) from public.gym_memberships where profile_id = '${ownerId}' and role = 'owner'`), '1');

    await step(page, 'sign-out', () => signOutFromFrame(page));
    await step(page, 'wrong-password', async () => {
      await page.locator('#login-email').fill(email);
      await page.locator('#login-password').fill('not-the-password');
      await page.getByTestId('login-submit').click();
      await page.getByTestId('form-error').getByText('Incorrect email or password.').waitFor();
    });
    await step(page, 'sign-in', () => signIn(page, { email, password }));
    await signOutFromFrame(page);
  });

  test('a pending staff invitation is accepted and its gym opens', async () => {
    const { page } = browser;
    const owner = await createAccount(env, { fullName: 'Owen Owner' });
    const staff = await createAccount(env, { fullName: 'Ada Admin' });
    const gymId = createGym(env, owner.id, { name: 'Invite Gym' });
    sql(
      `insert into public.gym_memberships (gym_id, profile_id, role, status, joined_at) values ('${gymId}', '${staff.id}', 'admin', 'pending', now())`,
    );
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();
    await page.locator('#login-email').fill(staff.email);
    await page.locator('#login-password').fill(staff.password);
    await page.getByTestId('login-submit').click();
    await step(page, 'invite', async () => {
      await page.getByTestId('accept-invite').waitFor({ timeout: 30000 });
      await page.getByTestId('accept-invite-submit').click();
      await page.getByTestId('sidebar').waitFor({ timeout: 30000 });
    });
    assert.equal(sql(`select status from public.gym_memberships where gym_id = '${gymId}' and profile_id = '${staff.id}'`), 'active');
    await signOutFromFrame(page);
  });

  test('browser sign-in: a rejected code keeps waiting, the provider page signs in, cancel is silent', async () => {
    const { page, context } = browser;
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();

    // Cancel first: the waiting row goes away without a message.
    await page.getByTestId('oauth-apple').click();
    await page.getByTestId('oauth-waiting').waitFor();
    await page.getByTestId('oauth-waiting').getByRole('button').click();
    await page.getByTestId('oauth-waiting').waitFor({ state: 'detached' });
    await new Promise((r) => setTimeout(r, 500));
    for (const text of ["Sign-in wasn't completed", 'That sign-in link is no longer valid', 'Something went wrong'])
      assert.equal(await page.getByText(text).count(), 0, `no message after a cancel: ${text}`);

    const before = opener.opened().length;
    await page.getByTestId('oauth-google').click();
    await page.getByTestId('oauth-waiting').waitFor();
    const authorizeUrl = await waitFor(() => opener.opened()[before], 'the browser to be opened');
    assert.match(authorizeUrl, /\/auth\/v1\/authorize\?.*provider=google/);

    // A code the backend does not know: a notice, and the flow keeps waiting.
    const callback = `${authorizeUrl.match(/redirect_to=([^&]+)/) ? decodeURIComponent(authorizeUrl.match(/redirect_to=([^&]+)/)[1]) : ''}`;
    assert.ok(callback.endsWith('://auth/callback'), callback);
    assert.equal(await app.launchAgain([`${callback}?code=${randomUUID()}`]), 0);
    await page.getByText('That sign-in link is no longer valid. Please try again.').first().waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId('oauth-waiting').count(), 1);

    // The local provider page, as the system browser would show it.
    const email = `oauth-${randomUUID().slice(0, 8)}@e2e.quorvin.example`;
    const provider = await context.newPage();
    await provider.goto(authorizeUrl);
    const state = await provider.locator('input[name="state"]').inputValue();
    await provider.close();
    const res = await fetch(new URL('/auth/v1/callback', authorizeUrl), {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ state, email, action: 'signin' }).toString(),
      redirect: 'manual',
    });
    const link = res.headers.get('location');
    assert.ok(link && link.startsWith(callback), `redirect: ${link}`);
    assert.equal(await app.launchAgain([link]), 0);
    // A new account without a role lands on the registration screen, which offers a way out.
    await step(page, 'oauth-signed-in', () => page.getByTestId('register').getByTestId('sign-out').waitFor({ timeout: 30000 }));
    // Signing out from there leaves the signed-out registration screen.
    await step(page, 'oauth-sign-out', async () => {
      await page.getByTestId('sign-out').click();
      await page.getByTestId('register').getByTestId('sign-out').waitFor({ state: 'detached', timeout: 30000 });
      await page.getByRole('link', { name: 'Log In' }).waitFor();
    });
  });

  test('signing out with a change still waiting asks first', async () => {
    const { page } = browser;
    const owner = await createAccount(env, { fullName: 'Wendy Waiting' });
    createGym(env, owner.id, { name: 'Waiting Gym' });
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'sign-in', () => signIn(page, owner));
    const queued = await invokeFromPage(page, 'plugin:sql|execute', {
      db: 'sqlite:brinvola-gym.db',
      query: "INSERT INTO sync_rpc_queue (id, fn, args, enqueued_at) VALUES (?, 'touch_nothing', '{}', 0)",
      values: [randomUUID()],
    });
    assert.ok(queued.ok, JSON.stringify(queued));

    await page.getByTestId('sign-out').click();
    await step(page, 'confirm', () => page.getByText('Unsynced changes').waitFor());
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await page.getByTestId('sidebar').count(), 1, 'still signed in');

    await page.getByTestId('sign-out').click();
    await page.getByRole('button', { name: 'Log out anyway' }).click();
    await page.waitForURL((u) => u.pathname === '/login', { timeout: 30000 });
    const left = await invokeFromPage(page, 'plugin:sql|select', {
      db: 'sqlite:brinvola-gym.db',
      query: 'SELECT COUNT(*) AS n FROM sync_rpc_queue',
      values: [],
    });
    assert.deepEqual(left.result, [{ n: 0 }]);
  });
});
