// The class schedule from end to end: the real gym-desktop in browser mode
// against the stand-in backend. The owner creates a weekly series and a one-off
// class, browses three weeks, moves the series' start time (future classes
// follow; a past class and one given its own time do not), a member books
// through the backend under their own session as the companion app does, the
// booking shows after the next cycle with its seat count, and the owner marks
// attendance online; offline, marking fails with a clear message and changes
// nothing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, step } from './shell_support.mjs';

const env = backendEnv();

const sql = sqlFor(env);

/** The device's local day shifted by `days`, "YYYY-MM-DD". */
function localDay(days = 0) {
  const d = new Date();
  d.setDate(d.getDate() + days);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}
/** Today's class weekday, 0 = Monday. */
const todayClassDay = (new Date().getDay() + 6) % 7;

/** A REST call under the member's own session, as the companion app makes it. */
async function asMember(account, path, init = {}) {
  const token = await fetch(`${env.url}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers: { apikey: env.anonKey, 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: account.email, password: account.password }),
  }).then((r) => r.json());
  const res = await fetch(`${env.url}/rest/v1/${path}`, {
    ...init,
    headers: {
      apikey: env.anonKey,
      Authorization: `Bearer ${token.access_token}`,
      'Content-Type': 'application/json',
      Prefer: 'return=representation',
      ...(init.headers ?? {}),
    },
  });
  const body = await res.json();
  if (!res.ok) throw new Error(`${path}: ${JSON.stringify(body)}`);
  return body;
}

describe('class schedule', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let app;
  let browser;
  let owner;
  let member;
  let gymId;

  before(async () => {
    owner = await createAccount(env, { fullName: 'Olivia Owner' });
    member = await createAccount(env, { fullName: 'Marta Member', role: 'client' });
    gymId = createGym(env, owner.id, { name: 'Class Gym', members: [{ id: member.id, role: 'client' }] });
    app = await startApp();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  const syncNow = (page) => invokeFromPage(page, 'plugin:syncStore|syncNow');
  const seriesId = () => sql(`select id from public.gym_class_templates where gym_id = '${gymId}' and name = 'Spinning'`);
  const instanceOn = (date) =>
    sql(`select id from public.gym_class_instances where template_id = '${seriesId()}' and date = '${date}'`);

  test('series and one-off class, three weeks, a time edit, a member booking and attendance', async () => {
    const { page } = browser;
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'sign-in', () => signIn(page, owner));
    await page.goto(`${app.origin}/classes`);
    await page.getByTestId('new-class').waitFor();

    await step(page, 'create-series', async () => {
      await page.getByTestId('new-class').click();
      await page.getByTestId('class-name').fill('Spinning');
      await page.getByTestId('class-day').selectOption(String(todayClassDay));
      await page.getByTestId('class-time').fill('18:00');
      await page.getByTestId('class-capacity').fill('12');
      await page.getByTestId('save-class').click();
      await page.getByTestId('class-form').waitFor({ state: 'detached' });
    });
    await step(page, 'create-one-off', async () => {
      await page.getByTestId('new-class').click();
      await page.getByTestId('class-name').fill('Open mat');
      await page.getByTestId('class-day').selectOption(String(todayClassDay));
      await page.getByTestId('class-time').fill('20:00');
      await page.getByTestId('class-repeat').uncheck();
      await page.getByTestId('save-class').click();
      await page.getByTestId('class-form').waitFor({ state: 'detached' });
    });
    const today = page.getByTestId(`day-${localDay()}`);
    await today.getByText('Spinning').waitFor();
    await today.getByText('Open mat').waitFor();

    // Three weeks: each later week gets its own Spinning class.
    await step(page, 'browse', async () => {
      for (const week of [1, 2]) {
        await page.getByTestId('week-next').click();
        await page.getByTestId(`day-${localDay(7 * week)}`).getByText('Spinning').waitFor();
      }
      await page.getByRole('button', { name: 'This week' }).click();
      await today.getByText('Spinning').waitFor();
    });
    await syncNow(page);
    assert.equal(sql(`select count(*) from public.gym_class_instances where template_id = '${seriesId()}'`), '3');
    assert.equal(sql(`select count(*) from public.gym_class_instances where gym_id = '${gymId}' and template_id is null`), '1');

    // A class of last week (pulled from the backend) and next week's class given its own time.
    sql(`insert into public.gym_class_instances (template_id, gym_id, name, date, start_time, duration_min, max_capacity)
         values ('${seriesId()}', '${gymId}', 'Spinning', '${localDay(-7)}', '18:00', 60, 12)`);
    await syncNow(page);
    const own = await invokeFromPage(page, 'plugin:classStore|updateInstance', {
      instanceId: instanceOn(localDay(7)),
      patch: { startTime: '07:30' },
    });
    assert.ok(own.ok, JSON.stringify(own));

    await step(page, 'edit-series-time', async () => {
      await today.getByTestId(`instance-${instanceOn(localDay())}`).getByTestId('edit-instance').click();
      await page.getByTestId('edit-series').click();
      await page.getByTestId('class-time').fill('19:00');
      await page.getByTestId('save-class').click();
      await page.getByTestId('class-form').waitFor({ state: 'detached' });
    });
    await syncNow(page);
    assert.equal(
      sql(`select string_agg(date || ' ' || start_time, ', ' order by date) from public.gym_class_instances
           where template_id = '${seriesId()}'`),
      [`${localDay(-7)} 18:00`, `${localDay()} 19:00`, `${localDay(7)} 07:30`, `${localDay(14)} 19:00`].join(', '),
    );

    // The member books today's class under their own session.
    const instanceId = instanceOn(localDay());
    const [booking] = await asMember(member, 'gym_class_bookings', {
      method: 'POST',
      body: JSON.stringify({ instance_id: instanceId, profile_id: member.id }),
    });
    await syncNow(page);
    const item = page.getByTestId(`instance-${instanceId}`);
    await step(page, 'seat-count', () => item.getByTestId('occupancy').filter({ hasText: '1/12 booked' }).waitFor());

    await step(page, 'mark-attended', async () => {
      await item.getByTestId('open-bookings').click();
      const select = page.getByTestId(`attendance-${booking.id}`);
      await select.waitFor();
      await select.selectOption('attended');
      for (let i = 0; i < 40 && sql(`select status from public.gym_class_bookings where id = '${booking.id}'`) !== 'attended'; i += 1)
        await page.waitForTimeout(250);
    });
    assert.equal(sql(`select status from public.gym_class_bookings where id = '${booking.id}'`), 'attended');

    await invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: false });
    await step(page, 'offline-attendance', async () => {
      await page.getByTestId(`attendance-${booking.id}`).selectOption('no_show');
      await page.getByText("Couldn't reach the server. Check your connection and try again.").waitFor();
    });
    assert.equal(sql(`select status from public.gym_class_bookings where id = '${booking.id}'`), 'attended');
    const local = await invokeFromPage(page, 'plugin:classStore|markAttendance', { bookingId: booking.id, status: 'no_show' });
    assert.equal(local.ok, false);
    assert.equal(await page.getByTestId(`attendance-${booking.id}`).inputValue(), 'attended');
    await invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: true });
  });
});
