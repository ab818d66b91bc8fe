// End-to-end harness: the real gym-desktop in browser mode, driven by Debian's
// Chromium through playwright-core (never a downloaded browser).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const IDENTIFIER = 'com.brambletonix.quorvin.gym.desktop';

/** Path of the gym-desktop executable (set by ctest; else the default build). */
export function desktopExe() {
  return process.env.GYM_DESKTOP ?? join(here, '..', '..', 'build', 'host', 'gym-desktop');
}

/** Where tests keep screenshots and traces. */
export function outputDir() {
  const dir = process.env.GYM_E2E_OUTPUT ?? join(here, 'output');
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * Starts gym-desktop --serve on a free port with a fresh config directory.
 * Uses the local backend from GYM_TEST_BACKEND_URL / GYM_TEST_ANON_KEY when set;
 * `env` adds to the environment it runs in (TZ, for one).
 * Resolves with {url, token, origin, configDir, stop()}.
 */
export async function startApp({ extraArgs = [], configDir: reuse, backendUrl, env = {} } = {}) {
  // `configDir` reuses a folder (a restart); it is then left in place on stop.
  const configDir = reuse ?? mkdtempSync(join(tmpdir(), 'gym-e2e-'));
  const args = ['--serve', '127.0.0.1:0', '--config-dir', configDir, ...extraArgs];
  const backend = backendUrl ?? process.env.GYM_TEST_BACKEND_URL;
  if (backend) args.push('--backend-url', backend);
  if (process.env.GYM_TEST_ANON_KEY) args.push('--anon-key', process.env.GYM_TEST_ANON_KEY);
  const child = spawn(desktopExe(), args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const line = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`gym-desktop did not start: ${stderr}`)), 30000);
    // Log lines may come first; the address line is the one that matters.
    const onLine = (l) => {
      if (!l.startsWith('serving ')) return;
      clearTimeout(timer);
      rl.off('line', onLine);
      resolve(l);
    };
    rl.on('line', onLine);
    child.once('exit', (code) => reject(new Error(`gym-desktop exited (${code}): ${stderr}`)));
  });
  const m = /^serving (http:\/\/127\.0\.0\.1:(\d+)\/)#token=([0-9a-f]+)$/.exec(line);
  if (!m) throw new Error(`unexpected first line: ${line}`);
  return {
    url: `${m[1]}#token=${m[3]}`,
    origin: m[1].replace(/\/$/, ''),
    token: m[3],
    configDir,
    stderr: () => stderr,
    /** Runs a second launch of the application with these arguments. */
    launchAgain(more) {
      return new Promise((resolve) => {
        const c = spawn(desktopExe(), ['--config-dir', configDir, ...more], { stdio: 'ignore' });
        c.on('exit', (code) => resolve(code));
      });
    },
    async stop({ keepConfig = reuse !== undefined } = {}) {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await exited;
      }
      if (!keepConfig) rmSync(configDir, { recursive: true, force: true });
    },
  };
}

/**
 * Headless Chromium with a fresh profile (`locale` sets the browser's language).
 * Resolves with {context, page, close()}.
 */
export async function launchBrowser({ locale } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'gym-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.GYM_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 820 },
    ...(locale ? { locale } : {}),
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
