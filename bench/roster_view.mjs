// How fast the view shows a roster of 3,000 members: the real gym-desktop in
// browser mode, driven by headless Chromium through the e2e harness, against
// the local stand-in backend. Run by hand (never by ctest); the numbers are
// wall-clock times of this machine.
//
// Measures, each over --runs N runs (default 5), printed as median and worst:
//   a. in-app link: the click on the members link in the sidebar (from the
//      dashboard) to the first roster row in the page;
//   b. cold load: page.goto('/clients') (a fresh page load) to the first row;
//   c. rows frame to first row, on the cold loads (a page that already holds
//      the rows draws them without waiting for a frame): the last WebSocket
//      frame carrying the rows' state "store://clientRows" before the first
//      row, to that row; target 150 ms;
//   c'. load answer to first row, on every run: the answer to the roster's
//      load command "plugin:clientStore|loadClients" to the first row (the
//      roster draws its rows once the load is answered); target 150 ms.
// Everything is noted in the page on its wall clock: the first row by a
// MutationObserver (Date.now() when a row's status cell first appears), the
// frames by a listener on the page's WebSocket that runs before the page's
// own, the answers by a wrapper of fetch. Playwright's `framereceived` hears
// a frame of a few megabytes only after the page has read it and drawn the
// rows, so its times are printed only as that delay, for reading them.
//
// It needs the local backend's environment, as scripts/backend-up prints it,
// and a build of gym-desktop (build/host/gym-desktop, or GYM_DESKTOP):
//   data=$PWD/build/bench-backend
//   eval "$(scripts/backend-up --data "$data" --local-provider)"
//   export GYM_TEST_BACKEND_URL="$BACKEND_URL" GYM_TEST_ANON_KEY="$ANON_KEY" GYM_TEST_DB_URL="$DB_URL"
//   node bench/roster_view.mjs --runs 5
//   scripts/backend-down --data "$data"
// Each run adds a new owner and gym with 3,000 members to that backend.
import { parseArgs } from 'node:util';
import { launchBrowser, startApp } from '../tests/e2e/harness.mjs';
import { createAccount, createGym, invokeFromPage, signIn, sqlFor } from '../tests/e2e/shell_support.mjs';

const MEMBERS = 3000;
const TARGET_MS = 150;
const FIRST_ROW = '[data-testid="clients-screen"] [data-testid^="status-"]';
const ROWS_EVENT = '"store://clientRows"';
const LOAD_COMMAND = '"plugin:clientStore|loadClients"';

const { values: opts } = parseArgs({ options: { runs: { type: 'string', default: '5' } } });
const runs = Number(opts.runs);
if (!Number.isInteger(runs) || runs < 1) {
  console.error(`roster_view: --runs needs a positive whole number (got "${opts.runs}")`);
  process.exit(2);
}

const missing = ['GYM_TEST_BACKEND_URL', 'GYM_TEST_ANON_KEY', 'GYM_TEST_DB_URL'].filter((n) => !process.env[n]);
if (missing.length) {
  console.error(
    `roster_view: ${missing.join(', ')} not set; start the local backend first:\n` +
      '  eval "$(scripts/backend-up --data DIR --local-provider)"\n' +
      '  export GYM_TEST_BACKEND_URL="$BACKEND_URL" GYM_TEST_ANON_KEY="$ANON_KEY" GYM_TEST_DB_URL="$DB_URL"',
  );
  process.exit(2);
}
const env = {
  url: process.env.GYM_TEST_BACKEND_URL,
  anonKey: process.env.GYM_TEST_ANON_KEY,
  dbUrl: process.env.GYM_TEST_DB_URL,
};
const sql = sqlFor(env);

/** An owner and a gym of 3,000 active client members; every third one has a dues plan. */
async function seedGym() {
  const owner = await createAccount(env, { fullName: 'Roster Bench Owner' });
  const gymId = createGym(env, owner.id, { name: 'Roster Bench Gym' });
  // The ids are fresh uuids and the gym id comes from createGym: no outside text reaches the SQL.
  sql(`
    create temp table bench_members as select gen_random_uuid() as id, g from generate_series(1, ${MEMBERS}) g;
    insert into auth.users (id, email, raw_user_meta_data, email_confirmed_at)
      select id, 'roster-' || id || '@bench.example', jsonb_build_object('full_name', 'Member ' || g, 'role', 'client'), now()
      from bench_members;
    insert into public.gym_memberships (gym_id, profile_id, role, status, joined_at)
      select '${gymId}', id, 'client', 'active', now() - (g % 700) * interval '1 day' from bench_members;
    insert into public.gym_member_billing (gym_id, profile_id, amount, currency, period, cycle_start, paid_through, status)
      select '${gymId}', id, 20 + (g % 7) * 5, 'EUR',
             (array['weekly', 'monthly', 'quarterly', 'yearly'])[1 + (g / 3) % 4],
             current_date - (g % 400),
             case when g % 4 = 0 then null else current_date - (g % 400) + (g % 90) end,
             case when g % 5 = 0 then 'paused' else 'active' end
      from bench_members where g % 3 = 0;`);
  const count = Number(
    sql(`select count(*) from public.gym_memberships where gym_id = '${gymId}' and role = 'client'`),
  );
  if (count !== MEMBERS) throw new Error(`expected ${MEMBERS} members in the new gym, found ${count}`);
  return { owner, gymId };
}

/**
 * Notes in the page, on the wall clock: when the first roster row appears
 * after `__rosterArm()` (window.__rosterSeen), the last click on the members
 * link (window.__rosterClick), the arrival of each frame carrying the
 * roster's rows (window.__rowsFrames, taken before the page reads the frame)
 * and of each answer to the roster's load command (window.__loadAnswers).
 * Installed before every document loads.
 */
function watchRoster({ selector, rowsEvent, loadCommand }) {
  window.__rosterArm = () => {
    window.__rosterSeen = null;
    window.__rosterClick = null;
    window.__rowsFrames = [];
    window.__loadAnswers = [];
  };
  window.__rosterArm();
  const nativeFetch = window.fetch;
  window.fetch = async (...args) => {
    const answer = await nativeFetch(...args);
    const body = args[1]?.body;
    if (typeof body === 'string' && body.includes(loadCommand)) window.__loadAnswers.push(Date.now());
    return answer;
  };
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      // Registered before the page's own handler, so it runs first.
      this.addEventListener('message', (e) => {
        if (typeof e.data === 'string' && e.data.slice(0, 120).includes(rowsEvent))
          window.__rowsFrames.push(Date.now());
      });
    }
  };
  window.addEventListener(
    'click',
    (e) => {
      if (e.target instanceof Element && e.target.closest('a[data-nav="clients"]')) window.__rosterClick = Date.now();
    },
    true,
  );
  new MutationObserver(() => {
    if (window.__rosterSeen === null && document.querySelector(selector)) window.__rosterSeen = Date.now();
  }).observe(document, { childList: true, subtree: true });
}

/** Times (node wall clock) at which Playwright reports the frames carrying the roster's rows. */
function watchRowFrames(page) {
  let frames = [];
  page.on('websocket', (ws) => {
    ws.on('framereceived', ({ payload }) => {
      if (typeof payload === 'string' && payload.slice(0, 120).includes(ROWS_EVENT)) frames.push(Date.now());
    });
  });
  return {
    reset: () => {
      frames = [];
    },
    all: () => frames,
  };
}

async function waitForFirstSync(page) {
  const deadline = Date.now() + 120000;
  for (;;) {
    const answer = await invokeFromPage(page, 'plugin:syncStore|getState');
    const s = answer.ok ? answer.result : null;
    if (s && s.lastSyncAt !== null && !s.isSyncing) return;
    if (Date.now() > deadline)
      throw new Error(`the first sync did not finish: ${JSON.stringify(answer).slice(0, 300)}`);
    await page.waitForTimeout(250);
  }
}

/** The last of `times` at or before `seen`. */
function lastBefore(times, seen) {
  return times.filter((at) => at <= seen).at(-1);
}

/** Waits for the first row; its time and what the page noted before it. */
async function rowSeen(page) {
  await page.waitForFunction(() => window.__rosterSeen !== null, null, { timeout: 60000, polling: 50 });
  const noted = await page.evaluate(() => ({
    seen: window.__rosterSeen,
    click: window.__rosterClick,
    frames: window.__rowsFrames,
    loads: window.__loadAnswers,
  }));
  const answered = lastBefore(noted.loads, noted.seen);
  if (answered === undefined) throw new Error("the first row appeared before the roster's load was answered");
  return { ...noted, sinceAnswer: noted.seen - answered };
}

/** The whole roster is in the table (the first rows only would measure a smaller list). */
async function checkRowCount(page) {
  const count = await page.locator('[data-testid="clients-screen"] table[aria-rowcount]').getAttribute('aria-rowcount');
  if (Number(count) !== MEMBERS + 1) throw new Error(`the roster table counts ${count} rows, expected ${MEMBERS + 1}`);
}

async function toDashboard(page) {
  await page.locator('[data-testid="nav"] a[data-nav="dashboard"]').click();
  await page.getByTestId('dashboard-welcome').waitFor();
  await page.locator('[data-testid="clients-screen"]').waitFor({ state: 'detached' });
}

const median = (xs) => {
  const s = [...xs].sort((x, y) => x - y);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function report(label, samples, target) {
  const med = median(samples);
  const worst = Math.max(...samples);
  const ratio = target
    ? `  target ${target} ms  ratio ${(med / target).toFixed(2)} (worst ${(worst / target).toFixed(2)})`
    : '';
  console.log(
    `${label.padEnd(30)} median ${med.toFixed(0).padStart(5)} ms  worst ${worst.toFixed(0).padStart(5)} ms${ratio}`,
  );
}

const { owner, gymId } = await seedGym();
console.error(`roster_view: gym ${gymId} with ${MEMBERS} members; ${runs} run(s) per measure`);
const app = await startApp();
const browser = await launchBrowser();
const { page } = browser;
const measures = { link: [], cold: [], render: [], answer: [], lag: [] };
try {
  await page.addInitScript(watchRoster, { selector: FIRST_ROW, rowsEvent: ROWS_EVENT, loadCommand: LOAD_COMMAND });
  const seenByPlaywright = watchRowFrames(page);
  await page.goto(app.url);
  await page.getByTestId('login').waitFor();
  await signIn(page, owner);
  await waitForFirstSync(page);

  // A first visit fills the core's roster; it is not counted.
  await page.locator('[data-testid="nav"] a[data-nav="clients"]').click();
  await rowSeen(page);
  await checkRowCount(page);

  for (let i = 0; i < runs; i += 1) {
    await toDashboard(page);
    await page.evaluate(() => window.__rosterArm());
    await page.locator('[data-testid="nav"] a[data-nav="clients"]').click();
    const { seen, click, sinceAnswer } = await rowSeen(page);
    if (click === null) throw new Error('the click on the members link was not seen in the page');
    measures.link.push(seen - click);
    measures.answer.push(sinceAnswer);
  }

  // A fresh page holds no rows: the first row waits for the rows' frame.
  for (let i = 0; i < runs; i += 1) {
    await toDashboard(page);
    seenByPlaywright.reset();
    const start = Date.now();
    await page.goto(`${app.origin}/clients`);
    const { seen, frames, sinceAnswer } = await rowSeen(page);
    measures.cold.push(seen - start);
    measures.answer.push(sinceAnswer);
    const answer = lastBefore(frames, seen);
    if (answer === undefined) throw new Error('the first row appeared before any "store://clientRows" frame');
    measures.render.push(seen - answer);
    await checkRowCount(page);
    // How late Playwright hears of the same frame, for reading its times.
    const heard = seenByPlaywright.all()[frames.indexOf(answer)];
    if (heard !== undefined) measures.lag.push(heard - answer);
  }
} finally {
  await browser.close();
  await app.stop();
}

console.log(`roster of ${MEMBERS} members, ${runs} run(s) each`);
report('a. in-app link', measures.link);
report('b. cold load', measures.cold);
report('c. rows frame to first row', measures.render, TARGET_MS);
report("c'. load answer to first row", measures.answer, TARGET_MS);
if (measures.lag.length) report("   Playwright's frame delay", measures.lag);
