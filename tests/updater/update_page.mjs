// The page step of the update run: version N in browser mode, signed in, shows
// the offered version N+1 with its notes; "Install and restart" shows the
// download's progress and the install; after the restart the new process,
// reached at its new address and token, reports N+1.
//
//   node tests/updater/update_page.mjs APP_URL OLD NEW APP_OUT OUT_DIR
//
// APP_OUT is the file the application's standard output goes to: the restarted
// process prints its "serving" line there. Needs the test backend
// (GYM_TEST_BACKEND_URL, GYM_TEST_ANON_KEY, GYM_TEST_DB_URL).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from '../e2e/harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, waitForLogin } from '../e2e/shell_support.mjs';

const [appUrl, oldVersion, newVersion, appOut, outDir] = process.argv.slice(2);
const env = backendEnv();
if (!env) throw new Error('no test backend (GYM_TEST_BACKEND_URL, GYM_TEST_ANON_KEY, GYM_TEST_DB_URL)');

/** The n-th "serving" address in the application's output, waited for. */
async function servingLine(n, timeoutMs = 60000) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    const lines = readFileSync(appOut, 'utf8')
      .split('\n')
      .filter((l) => l.startsWith('serving '));
    if (lines.length >= n) return lines[n - 1].slice('serving '.length);
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no serving line ${n} in ${appOut}`);
}

const owner = await createAccount(env, { fullName: 'Una Updater' });
createGym(env, owner.id);
const browser = await launchBrowser({ locale: 'en-US' });
const { page, context } = browser;
const shot = (name) => page.screenshot({ path: join(outDir, `update-${name}.png`) }).catch(() => {});
try {
  // Every state and progress line the prompt passes through, kept on this
  // side: the page stops answering once the application restarts.
  const seen = [];
  await page.exposeFunction('__updateSeen', (entry) => seen.push(entry));

  await page.goto(appUrl);
  await waitForLogin(page);
  await signIn(page, owner);

  const prompt = page.getByTestId('update-prompt');
  await prompt.waitFor({ timeout: 30000 });
  assert.equal(await prompt.getAttribute('data-state'), 'available');
  assert.equal(await prompt.locator('.update-available').textContent(), `Version ${newVersion} is ready to install`);
  assert.equal(await prompt.locator('.update-current').textContent(), `You're currently on ${oldVersion}`);
  assert.deepEqual(await page.getByTestId('release-notes').locator('li').allTextContents(), ['Fixes', 'Faster sync']);
  await shot('offered');

  await page.evaluate(() => {
    const note = () => {
      const p = document.querySelector('[data-testid="update-prompt"]');
      if (!p) return;
      const text = p.querySelector('.update-progress-text, .update-installing, .update-error')?.textContent ?? '';
      const entry = { state: p.dataset.state, text };
      if (window.__lastSeen?.state === entry.state && window.__lastSeen?.text === entry.text) return;
      window.__lastSeen = entry;
      void window.__updateSeen(entry);
    };
    new MutationObserver(note).observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
  });
  await page.getByRole('button', { name: 'Install and restart' }).click();
  const until = Date.now() + 600000;
  while (!seen.some((s) => s.state === 'installing' || s.state === 'error') && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 50));
  }
  await shot('installing');
  console.log(`update_page: the prompt showed ${seen.length} states, last ${JSON.stringify(seen.at(-1))}`);
  assert.ok(!seen.some((s) => s.state === 'error'), `the install failed: ${JSON.stringify(seen)}`);
  const percents = seen
    .filter((s) => s.state === 'downloading')
    .map((s) => /^Downloading update… (\d+)%$/.exec(s.text))
    .filter(Boolean)
    .map((m) => Number(m[1]));
  assert.ok(percents.length > 0, `no download percentage was shown: ${JSON.stringify(seen)}`);
  assert.deepEqual(
    percents,
    [...percents].sort((a, b) => a - b),
    `the percentage went back: ${percents}`,
  );
  assert.ok(percents.every((p) => p <= 100));
  assert.equal(seen.at(-1).state, 'installing');
  assert.equal(seen.at(-1).text, 'Installing…');
  console.log(`update_page: download shown at ${percents.join(', ')} %`);

  // The restart: a new process with a new address and token reports N+1.
  // The old tab still points at the old address; the new one is opened from
  // the new process's own line (it may come up signed in: the same configuration).
  const newUrl = await servingLine(2);
  assert.notEqual(newUrl, appUrl);
  await shot('old-tab-after-restart');
  const fresh = await context.newPage();
  await fresh.goto(newUrl);
  await fresh.locator('#root > *').first().waitFor({ timeout: 30000 });
  const answer = await invokeFromPage(fresh, 'plugin:app|version');
  assert.deepEqual(answer, { ok: true, result: newVersion });
  await fresh.screenshot({ path: join(outDir, 'update-restarted.png') }).catch(() => {});
  console.log(`update_page: the restarted application at ${new URL(newUrl).origin} reports ${answer.result}`);
} catch (err) {
  await shot('failed');
  throw err;
} finally {
  await browser.close();
}
