import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes, createHash } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { skip, env, client, newUser, uniqueEmail, startStandin, raw, sql } from './lib.mjs';

const redirectTo = 'com.brambletonix.quorvin.gym.desktop://auth/callback';

describe('accounts', { skip }, () => {
  test('sign-up with metadata answers a session whose user carries the metadata', async () => {
    const { user, session, email } = await newUser({ full_name: 'Ana Lima', role: 'owner' });
    assert.equal(user.email, email);
    assert.deepEqual(user.user_metadata, { full_name: 'Ana Lima', role: 'owner' });
    assert.equal(session.token_type, 'bearer');
    assert.ok(session.expires_at > Date.now() / 1000);
    const claims = JSON.parse(Buffer.from(session.access_token.split('.')[1], 'base64url'));
    assert.equal(claims.sub, user.id);
    assert.equal(claims.role, 'authenticated');
    assert.equal(claims.aud, 'authenticated');
    assert.equal(claims.email, email);
    assert.ok(claims.session_id);
  });

  test('refusals carry the texts, codes and statuses callers branch on', async () => {
    const { email, password } = await newUser();
    const c = client();
    const cases = [
      ['taken address', () => c.auth.signUp({ email, password: 'another-pw' }), 422, 'user_already_exists', 'User already registered'],
      ['wrong password', () => c.auth.signInWithPassword({ email, password: 'wrong-pw' }), 400, 'invalid_credentials', 'Invalid login credentials'],
      ['unknown address', () => c.auth.signInWithPassword({ email: uniqueEmail(), password }), 400, 'invalid_credentials', 'Invalid login credentials'],
      ['short password', () => c.auth.signUp({ email: uniqueEmail(), password: '123' }), 422, 'weak_password', 'Password should be at least 6 characters.'],
      ['unknown refresh token', () => c.auth.refreshSession({ refresh_token: 'not-a-token' }), 400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found'],
    ];
    for (const [name, call, status, code, message] of cases) {
      const { error } = await call();
      assert.ok(error, name);
      assert.equal(error.status, status, name);
      assert.equal(error.code, code, name);
      assert.equal(error.message, message, name);
    }
  });

  test('sign-in, refresh rotation, user update and sign-out', async () => {
    const { email, password, user } = await newUser();
    const c = client();
    const signIn = await c.auth.signInWithPassword({ email: email.toUpperCase(), password });
    assert.equal(signIn.error, null);
    const first = signIn.data.session;

    const refreshed = await c.auth.refreshSession({ refresh_token: first.refresh_token });
    assert.equal(refreshed.error, null);
    assert.notEqual(refreshed.data.session.refresh_token, first.refresh_token);
    assert.equal(refreshed.data.user.id, user.id);

    const got = await c.auth.getUser();
    assert.equal(got.data.user.id, user.id);

    const newEmail = uniqueEmail('moved');
    const upd = await c.auth.updateUser({ email: newEmail, password: 'a-new-password', data: { full_name: 'Renamed' } });
    assert.equal(upd.error, null);
    assert.equal(upd.data.user.email, newEmail);
    assert.equal(upd.data.user.user_metadata.full_name, 'Renamed');
    assert.equal(upd.data.user.user_metadata.role, 'owner');
    const same = await c.auth.updateUser({ password: 'a-new-password' });
    assert.equal(same.error?.code, 'same_password');

    const again = await client().auth.signInWithPassword({ email: newEmail, password: 'a-new-password' });
    assert.equal(again.error, null);

    const latest = (await c.auth.getSession()).data.session;
    assert.equal((await c.auth.signOut()).error, null);
    // Sign-out revokes the refresh tokens and ends the session.
    const after = await client().auth.refreshSession({ refresh_token: latest.refresh_token });
    assert.equal(after.error?.code, 'refresh_token_not_found');
    const res = await raw('/auth/v1/user', { headers: { Authorization: `Bearer ${latest.access_token}` } });
    assert.equal(res.status, 403);
    assert.equal((await res.json()).error_code, 'session_not_found');
  });

  test('a password-reset request is accepted', async () => {
    const { email } = await newUser();
    assert.equal((await client().auth.resetPasswordForEmail(email)).error, null);
    assert.equal((await client().auth.resetPasswordForEmail('not-an-address')).error?.status, 400);
  });

  test('requests without a valid API key are refused', async () => {
    const none = await fetch(`${env.url}/rest/v1/profiles`);
    assert.equal(none.status, 401);
    const forged = await fetch(`${env.url}/auth/v1/settings`, { headers: { apikey: env.anonKey.slice(0, -4) + 'AAAA' } });
    assert.equal(forged.status, 401);
    // Bearer tokens that are unsigned, re-signed by someone else or carry an unknown role.
    const { session, user } = await newUser();
    const [, body] = session.access_token.split('.');
    const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
    const elevated = b64({ ...JSON.parse(Buffer.from(body, 'base64url')), role: 'service_role' });
    const bearers = [
      `${b64({ alg: 'none', typ: 'JWT' })}.${elevated}.`,
      `${session.access_token.split('.')[0]}.${elevated}.${session.access_token.split('.')[2]}`,
      'not-a-token',
    ];
    for (const bearer of bearers) {
      const res = await raw(`/rest/v1/profiles?id=eq.${user.id}`, { headers: { Authorization: `Bearer ${bearer}` } });
      assert.equal(res.status, 401, bearer);
      assert.equal((await res.json()).code, 'PGRST301');
    }
  });
});

describe('browser sign-in with an authorisation code', { skip }, () => {
  function memoryStorage() {
    const m = new Map();
    return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, v), removeItem: (k) => m.delete(k) };
  }

  async function startFlow(provider = 'google') {
    const c = client({ auth: { flowType: 'pkce', storage: memoryStorage(), persistSession: true } });
    const { data, error } = await c.auth.signInWithOAuth({ provider, options: { redirectTo, skipBrowserRedirect: true } });
    assert.equal(error, null);
    const page = await fetch(data.url, { redirect: 'manual' });
    assert.equal(page.status, 200);
    const html = await page.text();
    const state = html.match(/name="state" value="([^"]+)"/)[1];
    return { c, state };
  }

  async function submit(state, fields) {
    const res = await fetch(`${env.url}/auth/v1/callback`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ state, ...fields }).toString(),
      redirect: 'manual',
    });
    return res;
  }

  test('signing in on the provider page redirects with a code that is exchanged once', async () => {
    const email = uniqueEmail('browser');
    const { c, state } = await startFlow('apple');
    const res = await submit(state, { email, action: 'signin' });
    assert.equal(res.status, 303);
    const location = new URL(res.headers.get('location'));
    assert.equal(`${location.protocol}//${location.host}${location.pathname}`, redirectTo);
    const code = location.searchParams.get('code');
    const { data, error } = await c.auth.exchangeCodeForSession(code);
    assert.equal(error, null);
    assert.equal(data.user.email, email);
    assert.equal(data.user.app_metadata.provider, 'apple');
    const replay = await raw('/auth/v1/token?grant_type=pkce', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ auth_code: code, code_verifier: 'x'.repeat(43) }),
    });
    assert.equal(replay.status, 404);
  });

  test('a wrong verifier is refused', async () => {
    const { state } = await startFlow();
    const res = await submit(state, { email: uniqueEmail('browser'), action: 'signin' });
    const code = new URL(res.headers.get('location')).searchParams.get('code');
    const bad = await raw('/auth/v1/token?grant_type=pkce', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ auth_code: code, code_verifier: randomBytes(32).toString('base64url') }),
    });
    assert.equal(bad.status, 403);
    assert.equal((await bad.json()).error_code, 'bad_code_verifier');
  });

  test('cancelling redirects with an error', async () => {
    const { state } = await startFlow();
    const res = await submit(state, { action: 'cancel' });
    const location = new URL(res.headers.get('location'));
    assert.equal(location.searchParams.get('error'), 'access_denied');
    assert.equal(location.searchParams.get('code'), null);
    // The user may go back to the page and sign in after all.
    const retry = await submit(state, { email: uniqueEmail('browser'), action: 'signin' });
    assert.ok(new URL(retry.headers.get('location')).searchParams.get('code'));
  });

  test('unknown providers and redirect targets outside the allow list are refused', async () => {
    const challenge = createHash('sha256').update('v'.repeat(50)).digest('base64url');
    const cases = [
      ['facebook', redirectTo],
      ['google', 'https://attacker.example/callback'],
    ];
    for (const [provider, target] of cases) {
      const url = `${env.url}/auth/v1/authorize?provider=${provider}&redirect_to=${encodeURIComponent(target)}&code_challenge=${challenge}&code_challenge_method=s256`;
      const res = await fetch(url, { redirect: 'manual' });
      assert.equal(res.status, 400, `${provider} ${target}`);
    }
  });
});

describe('settings of a second server', { skip: skip || (!env.bin && 'GYM_STANDIN_BIN not set') }, () => {
  test('with confirmation required, sign-in before confirmation answers "Email not confirmed"', async () => {
    const s = await startStandin(['--require-email-confirmation']);
    try {
      const c = client({}, s.url);
      const email = uniqueEmail('unconfirmed');
      const up = await c.auth.signUp({ email, password: 'secret-pw' });
      assert.equal(up.error, null);
      assert.equal(up.data.session, null);
      const { error } = await c.auth.signInWithPassword({ email, password: 'secret-pw' });
      assert.equal(error.status, 400);
      assert.equal(error.code, 'email_not_confirmed');
      assert.equal(error.message, 'Email not confirmed');
      sql(`update auth.users set email_confirmed_at = now() where email = '${email}'`);
      assert.equal((await c.auth.signInWithPassword({ email, password: 'secret-pw' })).error, null);
    } finally {
      s.stop();
    }
  });

  test('the local sign-in page is off unless asked for, and never on a listener beyond loopback', async () => {
    const s = await startStandin([]);
    try {
      const challenge = createHash('sha256').update('v'.repeat(50)).digest('base64url');
      const page = await fetch(`${s.url}/auth/v1/authorize?provider=google&redirect_to=${encodeURIComponent(redirectTo)}`
        + `&code_challenge=${challenge}&code_challenge_method=s256`, { redirect: 'manual' });
      assert.equal(page.status, 400);
      assert.match((await page.json()).msg, /provider is not enabled/);
      const form = await fetch(`${s.url}/auth/v1/callback`, {
        method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ state: randomBytes(16).toString('hex'), email: 'owner@demo-gym.test', action: 'signin' }).toString(),
        redirect: 'manual',
      });
      assert.equal(form.status, 404);
      const settings = await (await fetch(`${s.url}/auth/v1/settings`, { headers: { apikey: env.anonKey } })).json();
      assert.deepEqual(settings.external, { email: true, google: false, apple: false });
      // The password sign-in is there as always.
      const c = client({}, s.url);
      const email = uniqueEmail('password');
      assert.equal((await c.auth.signUp({ email, password: 'secret-pw' })).error, null);
      assert.equal((await c.auth.signInWithPassword({ email, password: 'secret-pw' })).error, null);
    } finally {
      s.stop();
    }
    const wide = spawnSync(env.bin, ['--data', mkdtempSync(join(tmpdir(), 'standin-')), '--db', env.dbUrl,
      '--listen', '0.0.0.0', '--port', '0', '--local-provider'], { encoding: 'utf8', timeout: 10000 });
    assert.equal(wide.status, 2);
    assert.match(wide.stderr, /local sign-in provider is for a loopback listener only/);
  });

  test('an expired access token is refused and a refresh gives a working one', async () => {
    const s = await startStandin(['--token-expiry', '1']);
    try {
      const c = client({}, s.url);
      const up = await c.auth.signUp({ email: uniqueEmail('short'), password: 'secret-pw' });
      await new Promise((r) => setTimeout(r, 2100));
      const res = await fetch(`${s.url}/rest/v1/profiles?select=id`, {
        headers: { apikey: env.anonKey, Authorization: `Bearer ${up.data.session.access_token}` },
      });
      assert.equal(res.status, 401);
      assert.equal((await res.json()).code, 'PGRST303');
      const r = await c.auth.refreshSession({ refresh_token: up.data.session.refresh_token });
      assert.equal(r.error, null);
      assert.ok(r.data.session.access_token);
    } finally {
      s.stop();
    }
  });
});
