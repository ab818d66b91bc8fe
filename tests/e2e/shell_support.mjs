// Shared steps of the shell's end-to-end tests: accounts and a gym made on the
// real stand-in backend, signing in through the core, and failure screenshots.
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import net from 'node:net';
import { join } from 'node:path';
import { outputDir } from './harness.mjs';

export function backendEnv() {
  const url = process.env.GYM_TEST_BACKEND_URL;
  const anonKey = process.env.GYM_TEST_ANON_KEY;
  const dbUrl = process.env.GYM_TEST_DB_URL;
  if (!url || !anonKey || !dbUrl) {
    if (process.env.CI === 'true') throw new Error('GYM_TEST_BACKEND_URL, GYM_TEST_ANON_KEY and GYM_TEST_DB_URL are required');
    return null;
  }
  return { url, anonKey, dbUrl };
}

function sql(env, text) {
  return execFileSync('psql', ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', env.dbUrl, '-c', text], {
    encoding: 'utf8',
  }).trim();
}

/** `psql` against the test backend's database: the text's output, trimmed. */
export function sqlFor(env) {
  return (text) => sql(env, text);
}

/** A new account with a password (signed up through the backend's auth API). */
export async function createAccount(env, { fullName, role = 'trainer' }) {
  const email = `shell-${randomUUID().slice(0, 8)}@e2e.quorvin.example`;
  const password = `pw-${randomUUID()}`;
  const res = await fetch(`${env.url}/auth/v1/signup`, {
    method: 'POST',
    headers: { apikey: env.anonKey, 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password, data: { full_name: fullName, role } }),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(`signup failed: ${JSON.stringify(body)}`);
  const id = body.user?.id ?? body.id;
  return { id, email, password };
}

/** A gym owned by `ownerId`, with optional further members {id, role}. */
export function createGym(env, ownerId, { name = 'Northside Strength', members = [] } = {}) {
  const gymId = randomUUID();
  const slug = `shell-${gymId.slice(0, 8)}`;
  sql(
    env,
    `insert into public.gyms (id, name, slug, currency, timezone) values ('${gymId}', '${name}', '${slug}', 'EUR', 'Europe/Madrid');
     insert into public.gym_memberships (gym_id, profile_id, role, status, joined_at) values ('${gymId}', '${ownerId}', 'owner', 'active', now());
     ${members
       .map(
         (m) =>
           `insert into public.gym_memberships (gym_id, profile_id, role, status, joined_at) values ('${gymId}', '${m.id}', '${m.role}', 'active', now());`,
       )
       .join('\n')}`,
  );
  return gymId;
}

/** Calls a command from inside the page, as the view does. */
export function invokeFromPage(page, cmd, args = {}) {
  return page.evaluate(
    async ({ cmd, args }) => {
      const res = await fetch('/bridge/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': sessionStorage.getItem('gym.bridgeToken') },
        body: JSON.stringify({ cmd, args }),
      });
      return res.json();
    },
    { cmd, args },
  );
}

/** Signs in on the sign-in screen and waits for the gym frame. */
export async function signIn(page, account) {
  await page.locator('#login-email').fill(account.email);
  await page.locator('#login-password').fill(account.password);
  await page.getByTestId('login-submit').click();
  await page.getByTestId('sidebar').waitFor({ timeout: 30000 });
}

export function pathOf(page) {
  return new URL(page.url()).pathname;
}

/** Runs `fn`; on failure keeps a screenshot named after the step. */
export async function step(page, name, fn) {
  try {
    return await fn();
  } catch (err) {
    await page.screenshot({ path: join(outputDir(), `failed-${name}.png`) }).catch(() => {});
    throw err;
  }
}

/** The signed-out frame: the sign-in route, no application frame. */
export async function waitForLogin(page) {
  await page.waitForURL((u) => u.pathname === '/login', { timeout: 30000 });
  await page.locator('#root > *').first().waitFor();
  if ((await page.getByTestId('sidebar').count()) !== 0) throw new Error('the application frame is shown while signed out');
}

/**
 * Which core stores this build registers (a store missing from the build is
 * refused as an unknown command). Asked from a page of a running app.
 */
export async function registeredStores(page) {
  const probe = async (cmd) => {
    const answer = await invokeFromPage(page, cmd, {});
    return answer.ok || !/not allowed|unknown|not found/i.test(JSON.stringify(answer.error));
  };
  return {
    auth: await probe('plugin:authStore|signOutCheck'),
    sync: await probe('plugin:syncStore|getState'),
  };
}

/**
 * A TCP relay to the test backend that can refuse connections (nothing
 * listens), hang (connections are taken and never answered) or pass them on
 * again (`restore`).
 */
export async function startRelay(target) {
  const { hostname, port: targetPort } = new URL(target);
  const sockets = new Set();
  let mode = 'pass';
  const track = (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
  };
  const server = net.createServer((client) => {
    track(client);
    if (mode === 'hang') return;
    const upstream = net.connect(Number(targetPort || 80), hostname);
    track(upstream);
    upstream.on('error', () => client.destroy());
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  const cut = async () => {
    for (const s of sockets) s.destroy();
    if (server.listening) await new Promise((resolve) => server.close(resolve));
  };
  const listenAgain = (next) => {
    mode = next;
    return new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  };
  return {
    url: `http://127.0.0.1:${port}`,
    async refuse() {
      await cut();
    },
    async hang() {
      await cut();
      await listenAgain('hang');
    },
    async restore() {
      await cut();
      await listenAgain('pass');
    },
    close: cut,
  };
}
