// Browser mode with the real page in headless Chromium: the page loads from the
// asset table, the bridge answers granted commands and rejects refused ones,
// and a deep link from a second launch reaches the page's event socket.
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

// Calls the bridge the way the page's client does, from inside the page.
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

test('the page loads from the asset table and keeps the token out of the address', async () => {
  const { page } = browser;
  await page.goto(app.url);
  await page.locator('#root > *').first().waitFor();
  assert.equal(await page.title(), 'Quorvin Gym');
  await page.waitForFunction(() => location.hash === '');
  assert.ok(await page.evaluate(() => sessionStorage.getItem('gym.bridgeToken')), 'token kept for the tab');
  await page.screenshot({ path: join(outputDir(), 'browser-mode.png') });

  // A client-side route reloads into the same application page.
  const res = await page.goto(`${app.origin}/agenda`);
  assert.equal(res.headers()['content-type'], 'text/html');
  await page.locator('#root > *').first().waitFor();
});

test('an address without its key, or with a stale one, shows a page that says so', async () => {
  // A typed address in a Spanish (Argentina) browser: no key at all.
  const spanish = await launchBrowser({ locale: 'es-AR' });
  try {
    const requests = [];
    spanish.page.on('request', (r) => requests.push(r.url()));
    await spanish.page.goto(`${app.origin}/`);
    const page = spanish.page.getByTestId('key-missing');
    await page.waitFor();
    assert.match(await page.locator('h1').innerText(), /le falta su clave/);
    assert.deepEqual(
      requests.filter((u) => u.includes('/bridge/')),
      [],
      'nothing is asked of the core without a key',
    );
  } finally {
    await spanish.close();
  }
  // A tab left open across a restart: the key it kept is no longer valid.
  const stale = await launchBrowser();
  try {
    await stale.page.goto(`${app.origin}/#token=${'0'.repeat(64)}`);
    await stale.page.getByTestId('key-missing').waitFor();
    assert.match(await stale.page.locator('h1').innerText(), /lacks its key/);
  } finally {
    await stale.close();
  }
});

test('the first start follows the browser language when nothing is stored', async () => {
  const fresh = await startApp();
  const spanish = await launchBrowser({ locale: 'es-AR' });
  try {
    await spanish.page.goto(fresh.url);
    await spanish.page.getByTestId('login').waitFor();
    await spanish.page.getByRole('button', { name: 'Iniciar sesión' }).waitFor();
    // The sign-in screen offers the language choice; it is kept over the browser's.
    await spanish.page.locator('#login-language').selectOption('it');
    await spanish.page.getByRole('button', { name: 'Accedi' }).waitFor();
    await spanish.page.reload();
    await spanish.page.getByRole('button', { name: 'Accedi' }).waitFor();
  } finally {
    await spanish.close();
    await fresh.stop();
  }
});

test('a granted command resolves and refused ones reject', async () => {
  const { page } = browser;
  assert.deepEqual(await invokeFromPage(page, 'plugin:app|identifier'), { ok: true, result: IDENTIFIER });
  for (const [cmd, args] of [
    ['plugin:dialog|confirm', { message: 'Delete?' }],
    ['plugin:opener|open_url', { url: 'file:///etc/passwd' }],
    ['plugin:shell|execute', { program: 'sh', args: ['-c', 'id'] }],
    ['plugin:fs|write_text_file', {}],
  ]) {
    const answer = await invokeFromPage(page, cmd, args);
    assert.equal(answer.ok, false, cmd);
    assert.match(String(answer.error), /not allowed/, cmd);
  }
});

test('another site cannot reach the bridge even with the token', async () => {
  const { page } = browser;
  // A page of another origin (a data: page has the opaque origin "null").
  await page.goto('about:blank');
  const status = await page.evaluate(
    async ({ url, token }) => {
      try {
        const res = await fetch(url, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': token },
          body: JSON.stringify({ cmd: 'plugin:app|identifier', args: {} }),
        });
        return res.status;
      } catch {
        return 'blocked';
      }
    },
    { url: `${app.origin}/bridge/invoke`, token: app.token },
  );
  assert.ok(status === 'blocked' || status === 403, `got ${status}`);
});

test('a second launch with a deep link reaches the page', async () => {
  const { page } = browser;
  await page.goto(app.origin + '/');
  await page.locator('#root > *').first().waitFor();
  // Subscribe from the page over its event socket, as the page's bridge client does.
  await page.evaluate(async () => {
    const token = sessionStorage.getItem('gym.bridgeToken');
    const ws = new WebSocket(`ws://${location.host}/bridge/ws?token=${encodeURIComponent(token)}`);
    const pageId = await new Promise((resolve, reject) => {
      ws.onmessage = (e) => resolve(JSON.parse(e.data).page);
      ws.onerror = reject;
    });
    window.__links = [];
    ws.onmessage = (e) => {
      const msg = JSON.parse(e.data);
      if (msg.callback === 99) window.__links.push(...msg.payload.payload);
    };
    const res = await fetch('/bridge/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': token, 'X-Bridge-Page': String(pageId) },
      body: JSON.stringify({
        cmd: 'plugin:event|listen',
        args: { event: 'deep-link://new-url', target: { kind: 'Any' }, handler: 99 },
      }),
    });
    const answer = await res.json();
    if (!answer.ok) throw new Error(JSON.stringify(answer.error));
  });

  const link = `${IDENTIFIER}://auth/callback?code=e2e-42&state=s`;
  assert.equal(await app.launchAgain([link]), 0);
  await page.waitForFunction((l) => window.__links.includes(l), link, { timeout: 10000 });
});
