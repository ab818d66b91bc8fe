import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { IDENTIFIER, launchBrowser, outputDir, startApp } from './harness.mjs';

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

// Calls the bridge the way the page does, from inside the page.
function invokeFromPage(page, cmd, args = {}) {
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

test('the page loads, answers through the bridge and hides the token', async () => {
  const { page } = browser;
  await page.goto(app.url);
  await page.getByRole('heading', { name: 'Quorvin Gym' }).waitFor();
  assert.equal(await page.getByTestId('identifier').textContent(), IDENTIFIER);
  assert.equal(await page.title(), 'Quorvin Gym');
  assert.equal(new URL(page.url()).hash, '', 'the token is removed from the address');
  await page.screenshot({ path: join(outputDir(), 'browser-mode.png') });

  // A client-side route reloads into the same page, token kept for the tab.
  await page.goto(`${app.origin}/agenda`);
  assert.equal(await page.getByTestId('identifier').textContent(), IDENTIFIER);
});

test('a granted command resolves and refused ones reject', async () => {
  const { page } = browser;
  assert.deepEqual(await invokeFromPage(page, 'plugin:app|identifier'), { ok: true, result: IDENTIFIER });
  for (const [cmd, args] of [
    ['plugin:dialog|confirm', { message: 'Delete?' }],
    ['plugin:opener|open_url', { url: 'file:///etc/passwd' }],
    ['plugin:shell|execute', { program: 'sh', args: ['-c', 'id'] }],
  ]) {
    const answer = await invokeFromPage(page, cmd, args);
    assert.equal(answer.ok, false, cmd);
    assert.match(String(answer.error), /not allowed/, cmd);
  }
});

test('a second launch with a deep link reaches the page', async () => {
  const { page } = browser;
  await page.goto(app.url.replace(/#.*/, ''));
  await page.getByTestId('identifier').waitFor();
  const link = `${IDENTIFIER}://auth/callback?code=e2e-42&state=s`;
  // The page subscribes right after its first render; hand the link over until it shows.
  let shown = false;
  for (let i = 0; i < 20 && !shown; i++) {
    assert.equal(await app.launchAgain([link]), 0);
    shown = await page
      .getByTestId('deep-links')
      .getByText(link, { exact: true })
      .first()
      .waitFor({ timeout: 1000 })
      .then(
        () => true,
        () => false,
      );
  }
  assert.ok(shown, 'the deep link was not delivered to the page');
});
