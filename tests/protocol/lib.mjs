// Shared set-up of the protocol suite: the running stand-in from the environment,
// fresh accounts, and SQL run as the database superuser.
import { execFileSync, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, copyFileSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { createClient } from '@supabase/supabase-js';
import ws from 'ws';

export const env = {
  url: process.env.GYM_TEST_BACKEND_URL,
  anonKey: process.env.GYM_TEST_ANON_KEY,
  serviceKey: process.env.GYM_TEST_SERVICE_KEY,
  dbUrl: process.env.GYM_TEST_DB_URL,
  data: process.env.GYM_TEST_BACKEND_DATA,
  bin: process.env.GYM_STANDIN_BIN,
  mailDir: process.env.GYM_TEST_MAIL_DIR,
};

// Without a backend the suite is skipped locally and fails on CI.
const missing = ['url', 'anonKey', 'dbUrl'].filter((k) => !env[k]);
if (missing.length && process.env.CI === 'true') {
  throw new Error(`protocol suite: backend environment missing (${missing.join(', ')}); run scripts/backend-up`);
}
export const skip = missing.length ? 'no running backend (GYM_TEST_BACKEND_URL etc.)' : false;

export function sql(text, vars = {}) {
  const args = ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-tA'];
  for (const [k, v] of Object.entries(vars)) args.push('-v', `${k}=${v}`);
  args.push(env.dbUrl);
  return execFileSync('psql', args, { input: text, encoding: 'utf8' }).trim();
}

export function client(options = {}, url = env.url) {
  return createClient(url, env.anonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false, ...(options.auth ?? {}) },
    realtime: { transport: ws, ...(options.realtime ?? {}) },
  });
}

export function serviceClient() {
  const key = env.serviceKey ?? readKey('SERVICE_KEY');
  return createClient(env.url, key, { auth: { persistSession: false, autoRefreshToken: false }, realtime: { transport: ws } });
}

function readKey(name) {
  if (!env.data) throw new Error('GYM_TEST_SERVICE_KEY or GYM_TEST_BACKEND_DATA is needed');
  const line = readFileSync(join(env.data, 'keys'), 'utf8').split('\n').find((l) => l.startsWith(`${name}=`));
  return line.slice(name.length + 1);
}

export const uniqueEmail = (tag = 'user') => `${tag}-${randomUUID().slice(0, 8)}@protocol.test`;

// Signs up a new account and returns a signed-in client with it.
export async function newUser(meta = { full_name: 'Protocol Tester', role: 'owner' }, options = {}) {
  const email = uniqueEmail();
  const password = `pw-${randomUUID()}`;
  const c = client(options);
  const { data, error } = await c.auth.signUp({ email, password, options: { data: meta } });
  if (error) throw error;
  return { client: c, user: data.user, session: data.session, email, password };
}

// Starts a second stand-in on the same database with extra settings (for
// example e-mail confirmation or a short token lifetime). Returns its URL and a stop().
export async function startStandin(extraArgs) {
  if (!env.bin || !existsSync(env.bin)) throw new Error('GYM_STANDIN_BIN must point at the gym-standin binary');
  const dir = mkdtempSync(join(tmpdir(), 'standin-'));
  copyFileSync(join(env.data, 'jwt-secret'), join(dir, 'jwt-secret'));
  const proc = spawn(env.bin, ['--data', dir, '--db', env.dbUrl, '--port', '0', ...extraArgs], { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    if (existsSync(join(dir, 'standin.port'))) {
      const port = readFileSync(join(dir, 'standin.port'), 'utf8').trim();
      if (port) return { url: `http://127.0.0.1:${port}`, stop: () => proc.kill('SIGTERM') };
    }
    await sleep(100);
  }
  proc.kill('SIGKILL');
  throw new Error('the extra stand-in did not start');
}

export async function raw(path, init = {}) {
  const headers = { apikey: env.anonKey, ...(init.headers ?? {}) };
  return fetch(env.url + path, { ...init, headers, redirect: 'manual' });
}
