// The settings page from end to end: the real gym-desktop in browser mode
// against the stand-in backend. An owner renames themself and switches the
// language (the page and the frame follow), uploads an avatar (a too-large file
// and a wrong type are refused first), changes the password (a wrong current
// one is refused), changes the gym's currency and time zone (the ledger
// follows), cannot delete an account that owns a gym, hands the gym to an
// admin (refused offline) and leaves for gym creation while the admin's frame
// shows the owner's sections; a practitioner, owning no gym, deletes their account.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser, outputDir, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, step, waitForLogin } from './shell_support.mjs';

const env = backendEnv();

const sql = sqlFor(env);

async function waitFor(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The smallest valid PNG: one transparent pixel.
const PIXEL_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
);

async function passwordAccepted(email, password) {
  const res = await fetch(`${env.url}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers: { apikey: env.anonKey, 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  return res.ok;
}

describe('settings', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let app;
  let adminApp;
  let browser;
  let adminBrowser;
  let owner;
  let admin;
  let practitioner;
  let gymId;
  const gymName = 'Settings Forge';

  before(async () => {
    owner = await createAccount(env, { fullName: 'Olga Owner', role: 'owner' });
    admin = await createAccount(env, { fullName: 'Adele Admin' });
    practitioner = await createAccount(env, { fullName: 'Pia Practitioner' });
    gymId = createGym(env, owner.id, {
      name: gymName,
      members: [
        { id: admin.id, role: 'admin' },
        { id: practitioner.id, role: 'practitioner' },
      ],
    });
    app = await startApp();
    adminApp = await startApp();
    browser = await launchBrowser();
    adminBrowser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await adminBrowser?.close();
    await app?.stop();
    await adminApp?.stop();
  });

  test('profile, language, avatar, password, gym settings, transfer and deletion', async () => {
    const { page } = browser;
    await page.goto(app.url);
    await waitForLogin(page);
    await step(page, 'sign-in', () => signIn(page, owner));
    await page.goto(`${app.origin}/settings`);
    const section = (id) => page.locator(`[data-settings-section="${id}"]`);
    await section('profile').waitFor();

    await step(page, 'order', async () => {
      const ids = await page.locator('.settings-slot').evaluateAll((els) => els.map((e) => e.getAttribute('data-slot')));
      assert.deepEqual(ids, ['profile', 'security', 'product', 'notifications', 'language', 'appearance', 'sync', 'legal', 'about', 'transfer', 'danger']);
      assert.match(await page.getByTestId('app-version').innerText(), /^Version \d+\.\d+\.\d+$/);
    });

    await step(page, 'name', async () => {
      await page.getByTestId('profile-edit').click();
      // A malformed new address gets the app's own text under the field and saves nothing.
      const email = await page.locator('#settings-email').inputValue();
      await page.locator('#settings-email').fill('olga@nowhere');
      await page.getByTestId('profile-save').click();
      await page.getByText('Enter a valid email address.').waitFor();
      await page.locator('#settings-email').fill(email);
      await page.locator('#settings-full-name').fill('Olga Renamed');
      await page.locator('#settings-phone').fill('   ');
      await page.getByTestId('profile-save').click();
      await page.getByTestId('profile-message').filter({ hasText: 'Profile updated.' }).waitFor();
      await page.getByTestId('profile-full-name').filter({ hasText: 'Olga Renamed' }).waitFor();
      await page.getByTestId('sidebar').getByText('Olga Renamed').waitFor();
      assert.equal(sql(`select coalesce(phone, 'null') from public.profiles where id = '${owner.id}'`), 'null');
    });

    await step(page, 'languages-and-themes', async () => {
      for (const [lang, heading] of [
        ['es', 'Configuración'],
        ['it', 'Impostazioni'],
        ['en', 'Settings'],
      ]) {
        await section('language').locator(`[data-language="${lang}"]`).click();
        await page.getByRole('heading', { level: 1, name: heading }).waitFor();
        for (const theme of ['dark', 'light']) {
          await section('appearance').locator(`[data-theme="${theme}"]`).click();
          await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, theme === 'dark');
          await page.screenshot({ path: join(outputDir(), `settings-${lang}-${theme}.png`), fullPage: true });
        }
      }
      // The frame follows too: the navigation is back in English.
      await page.getByTestId('nav').getByText('Clients').waitFor();
    });

    await step(page, 'avatar', async () => {
      const file = page.getByTestId('avatar-file');
      await file.setInputFiles({ name: 'huge.png', mimeType: 'image/png', buffer: Buffer.alloc(2 * 1024 * 1024 + 1) });
      await page.getByTestId('avatar-error').filter({ hasText: 'Image is too large (max 2 MB).' }).waitFor();
      await file.setInputFiles({ name: 'moving.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') });
      await page.getByTestId('avatar-error').filter({ hasText: 'Use PNG, JPG, or WebP.' }).waitFor();
      assert.equal(sql(`select count(*) from storage.objects where bucket_id = 'avatars' and name like '${owner.id}/%'`), '0');
      await file.setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: PIXEL_PNG });
      await page.getByTestId('avatar-image').waitFor();
      assert.equal(sql(`select name from storage.objects where bucket_id = 'avatars' and name like '${owner.id}/%'`), `${owner.id}/avatar.png`);
      const src = await page.getByTestId('avatar-image').getAttribute('src');
      const served = await fetch(src);
      assert.equal(served.status, 200);
      assert.deepEqual(Buffer.from(await served.arrayBuffer()), PIXEL_PNG);
    });

    await step(page, 'password', async () => {
      const fill = async (current, next) => {
        await page.locator('#settings-current-password').fill(current);
        await page.locator('#settings-new-password').fill(next);
        await page.locator('#settings-confirm-password').fill(next);
        await page.getByTestId('password-submit').click();
      };
      await fill('not-my-password', 'brand-new-secret');
      await page.getByTestId('password-error').filter({ hasText: 'Something went wrong. Please try again.' }).waitFor();
      assert.equal(await passwordAccepted(owner.email, owner.password), true, 'nothing changed');
      await fill(owner.password, 'brand-new-secret');
      await page.getByTestId('password-success').filter({ hasText: 'Password updated.' }).waitFor();
      assert.equal(await passwordAccepted(owner.email, 'brand-new-secret'), true);
      assert.equal(await passwordAccepted(owner.email, owner.password), false);
      owner.password = 'brand-new-secret';
      // The session carries on.
      await page.getByTestId('sidebar').waitFor();
    });

    await step(page, 'currency-and-zone', async () => {
      await page.goto(`${app.origin}/finances`);
      await page.getByTestId('summary-income').filter({ hasText: '€' }).waitFor();
      await page.goto(`${app.origin}/settings`);
      await page.getByTestId('currency-change').filter({ hasText: 'EUR · Euro' }).waitFor();
      await page.getByTestId('currency-change').click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('searchbox').fill('USD');
      await dialog.getByRole('option', { name: /USD/ }).click();
      await dialog.getByText('Amounts are not converted.').waitFor();
      await dialog.getByTestId('currency-confirm').click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByTestId('currency-change').filter({ hasText: 'USD' }).waitFor();
      await page.locator('#settings-timezone').selectOption('Europe/Rome');
      await invokeFromPage(page, 'plugin:syncStore|syncNow');
      await waitFor(() => sql(`select currency || ' ' || timezone from public.gyms where id = '${gymId}'`) === 'USD Europe/Rome', 'the gym settings on the backend');
      await page.goto(`${app.origin}/finances`);
      await page.getByTestId('summary-income').filter({ hasText: '$' }).waitFor();
    });

    await step(page, 'owner-cannot-delete', async () => {
      await page.goto(`${app.origin}/settings`);
      await section('danger').waitFor();
      await page.locator('#delete-confirm').fill(' delete ');
      await page.getByTestId('delete-submit').click();
      await page.getByTestId('delete-error').filter({ hasText: 'Transfer or close them before deleting your account.' }).waitFor();
      assert.equal(sql(`select count(*) from auth.users where id = '${owner.id}'`), '1');
    });

    await step(page, 'transfer', async () => {
      await page.locator('#transfer-target').selectOption({ label: 'Adele Admin' });
      await page.locator('#transfer-confirm').fill(gymName.toLowerCase());
      assert.equal(await page.getByTestId('transfer-submit').isDisabled(), true, 'the name must match exactly');
      await page.locator('#transfer-confirm').fill(`  ${gymName} `);
      await invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: false });
      await page.getByTestId('transfer-submit').click();
      await page.getByTestId('transfer-error').filter({ hasText: "You're offline. Transferring ownership needs an internet connection" }).waitFor();
      assert.equal(sql(`select role from public.gym_memberships where gym_id = '${gymId}' and profile_id = '${admin.id}'`), 'admin');
      await invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: true });
      await page.getByTestId('transfer-submit').click();
      await page.waitForURL((u) => u.pathname === '/create-gym', { timeout: 30000 });
      assert.equal(sql(`select role from public.gym_memberships where gym_id = '${gymId}' and profile_id = '${admin.id}'`), 'owner');
      assert.equal(sql(`select count(*) from public.gym_memberships where gym_id = '${gymId}' and profile_id = '${owner.id}'`), '0');
    });

    await step(adminBrowser.page, 'new-owner-frame', async () => {
      const p = adminBrowser.page;
      await p.goto(adminApp.url);
      await waitForLogin(p);
      await signIn(p, admin);
      await p.goto(`${adminApp.origin}/settings`);
      await p.locator('[data-settings-section="transfer"]').waitFor();
      await p.getByTestId('gym-settings-name').filter({ hasText: gymName }).waitFor();
      await p.screenshot({ path: join(outputDir(), 'settings-new-owner.png'), fullPage: true });
    });

    // An account that owns no gym is deleted and signed out.
    await step(adminBrowser.page, 'delete-account', async () => {
      const p = adminBrowser.page;
      await invokeFromPage(p, 'plugin:authStore|signOut', { confirmed: true });
      await waitForLogin(p);
      await signIn(p, practitioner);
      await p.goto(`${adminApp.origin}/settings`);
      await p.locator('[data-settings-section="danger"]').waitFor();
      assert.equal(await p.locator('[data-settings-section="transfer"]').count(), 0, 'only owners and admins see the transfer');
      await p.locator('#delete-confirm').fill('DELETE');
      await p.getByTestId('delete-submit').click();
      await waitForLogin(p);
      assert.equal(sql(`select count(*) from auth.users where id = '${practitioner.id}'`), '0');
      assert.equal(await passwordAccepted(practitioner.email, practitioner.password), false);
    });
  });
});
