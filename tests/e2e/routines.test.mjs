// Training routines from end to end: the real gym-desktop in browser mode against
// the stand-in backend. An owner builds a template of three days in the builder,
// assigns it to three members at once while offline, comes back online and finds
// on the backend three member routines whose trees equal the template's (each
// member's previous routine inactive); edits one member's routine and sees the
// edit on the backend; deletes a routine, undoes it, and deletes it for good.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, step } from './shell_support.mjs';

const env = backendEnv();

const sql = sqlFor(env);

/** The routine's tree as one text, ids left out. */
function backendTree(routineId) {
  return sql(`select coalesce(string_agg(line, ' | ' order by k), '') from (
      select d."order" * 1000000 as k, 'day ' || d.day_name || '/' || coalesce(d.weekday::text, '-') as line
        from public.routine_days d where d.routine_id = '${routineId}'
      union all
      select d."order" * 1000000 + (e."order" + 1) * 1000, 'ex ' || e.name || ' ' || e.sets || 'x' || e.reps
        from public.routine_days d join public.exercises e on e.routine_day_id = d.id where d.routine_id = '${routineId}'
      union all
      select d."order" * 1000000 + (e."order" + 1) * 1000 + s.set_number,
             'set ' || s.reps || '/' || s.set_type || '/' || coalesce(s.rest_seconds::text, '-')
        from public.routine_days d join public.exercises e on e.routine_day_id = d.id
        join public.exercise_sets s on s.exercise_id = e.id where d.routine_id = '${routineId}') t`);
}

async function until(page, fn, what) {
  for (let i = 0; i < 60; i += 1) {
    if (fn()) return;
    await invokeFromPage(page, 'plugin:syncStore|syncNow');
    await page.waitForTimeout(500);
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe('training routines', { skip: env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : false }, () => {
  let app;
  let browser;
  let owner;
  let members;
  let gymId;

  before(async () => {
    owner = await createAccount(env, { fullName: 'Rita Routines' });
    members = [];
    for (const name of ['Ana Uno', 'Bruno Dos', 'Carla Tres']) members.push(await createAccount(env, { fullName: name, role: 'client' }));
    gymId = createGym(env, owner.id, { name: 'Routine Gym', members: members.map((m) => ({ id: m.id, role: 'client' })) });
    for (const m of members)
      sql(`insert into public.routines (trainer_id, client_id, gym_id, name, is_active) values ('${owner.id}', '${m.id}', '${gymId}', 'Previous', true)`);
    app = await startApp();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  const memberRoutines = () =>
    sql(`select coalesce(string_agg(id::text, ',' order by client_id), '') from public.routines
         where gym_id = '${gymId}' and name = 'Full body' and not is_template`)
      .split(',')
      .filter(Boolean);

  test('build a template, assign it offline to three members, edit one, delete with undo', async () => {
    const { page } = browser;
    await page.goto(app.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'sign-in', () => signIn(page, owner));

    await step(page, 'build-template', async () => {
      await page.goto(`${app.origin}/routines/new?mode=template`);
      await page.getByTestId('routine-builder').waitFor();
      await page.getByTestId('routine-name').fill('Full body');
      await page.getByTestId('exercise-name-0').fill('Squat');
      await page.getByTestId('set-reps-0').fill('8-10');
      await page.getByTestId('add-set-0').click();
      for (const [day, exercise] of [
        ['Pull', 'Row'],
        ['Legs', 'Lunge'],
      ]) {
        await page.getByTestId('add-day').click();
        await page.getByTestId('day-name').fill(day);
        await page.getByTestId('day-save').click();
        // The day is added once the core answers with its first exercise form.
        await page.getByTestId('day-name').waitFor({ state: 'detached' });
        await page.getByTestId('exercise-name-0').fill(exercise);
      }
      await page.getByTestId('routine-save').click();
      await page.getByTestId('routines-screen').waitFor();
      await page.locator('[data-routine-name="Full body"]').waitFor();
    });
    await until(page, () => sql(`select count(*) from public.routines where gym_id = '${gymId}' and is_template`) === '1', 'the template push');
    const template = sql(`select id from public.routines where gym_id = '${gymId}' and is_template`);
    await until(page, () => backendTree(template).split(' | ').length === 3 + 3 + 10, 'the template tree push');
    assert.equal(
      backendTree(template),
      'day day-0/1 | ex Squat 4x8-10 | set 8-10/working/60 | set 12/working/60 | set 12/working/60 | set 12/working/60 | ' +
        'day Pull/2 | ex Row 3x12 | set 12/working/60 | set 12/working/60 | set 12/working/60 | ' +
        'day Legs/3 | ex Lunge 3x12 | set 12/working/60 | set 12/working/60 | set 12/working/60',
    );

    // Offline: the three assignments are queued and mirrored at once.
    await invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: false });
    await invokeFromPage(page, 'plugin:clientStore|loadClients', { gymId });
    await step(page, 'assign-offline', async () => {
      const card = page.locator('[data-routine-name="Full body"]');
      await card.getByTestId('assign-open').click();
      for (const m of members) await page.getByTestId(`assign-member-${m.id}`).check();
      await page.getByTestId('assign-confirm').click();
      await page.getByTestId('assign-confirm').waitFor({ state: 'detached' });
      await page.getByTestId('tab-assigned').click();
      await page.locator('[data-routine-name="Full body"]').nth(2).waitFor();
    });
    assert.deepEqual(memberRoutines(), [], 'nothing reached the backend while offline');

    await invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: true });
    await until(page, () => memberRoutines().length === 3, 'the three assignments');
    const copies = memberRoutines();
    for (const id of copies) assert.equal(backendTree(id), backendTree(template));
    assert.equal(sql(`select count(*) from public.routines where gym_id = '${gymId}' and name = 'Previous' and is_active`), '0');
    assert.equal(sql(`select count(*) from public.routines where gym_id = '${gymId}' and name = 'Full body' and is_active`), '3');
    for (const id of copies) {
      const local = await invokeFromPage(page, 'plugin:routineStore|loadRoutineDetail', { routineId: id });
      assert.ok(local.ok, 'the member routines carry the ids of the local copies');
      assert.equal(local.result.days.length, 3);
    }

    // Edit one member's routine in the builder: a queued update reaches the backend.
    const edited = copies[0];
    await step(page, 'edit-member-routine', async () => {
      await page.goto(`${app.origin}/routines/${edited}/edit`);
      await page.getByTestId('routine-builder').waitFor();
      await page.getByTestId('routine-name').fill('Full body (Ana)');
      await page.getByTestId('exercise-toggle-0').click();
      await page.getByTestId('set-reps-0').fill('5');
      await page.getByTestId('routine-save').click();
      await page.getByTestId('routines-screen').waitFor();
    });
    await until(page, () => sql(`select name from public.routines where id = '${edited}'`) === 'Full body (Ana)', 'the edit');
    assert.match(backendTree(edited), /^day day-0\/1 \| ex Squat 4x5 \| set 5\/working\/60 \| set 12\/working\/60/);
    assert.equal(backendTree(copies[1]), backendTree(template), 'the other copies are untouched');

    // Delete with undo: the routine stays; deleted again, it leaves the backend after the undo window.
    await step(page, 'delete-undo', async () => {
      await page.getByTestId('tab-assigned').click();
      const card = page.getByTestId(`routine-${copies[1]}`);
      await card.getByTestId('routine-delete').click();
      await card.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Undo' }).click();
      await page.getByTestId(`routine-${copies[1]}`).waitFor();
    });
    await page.waitForTimeout(9000);
    await invokeFromPage(page, 'plugin:syncStore|syncNow');
    assert.equal(sql(`select count(*) from public.routines where id = '${copies[1]}'`), '1');
    await step(page, 'delete', async () => {
      await page.getByTestId(`routine-${copies[1]}`).getByTestId('routine-delete').click();
      await page.getByTestId(`routine-${copies[1]}`).waitFor({ state: 'detached' });
    });
    await page.waitForTimeout(9000);
    await until(page, () => sql(`select count(*) from public.routines where id = '${copies[1]}'`) === '0', 'the delete');
    assert.equal(sql(`select count(*) from public.routine_days where routine_id = '${copies[1]}'`), '0');
    const detail = await invokeFromPage(page, 'plugin:routineStore|loadRoutineDetail', { routineId: copies[1] });
    assert.equal(detail.ok, false);

    // A routine that cannot be loaded: the builder shows the message and a way back.
    await step(page, 'builder-not-found', async () => {
      await page.goto(`${app.origin}/routines/${copies[1]}/edit`);
      await page.getByTestId('builder-not-found').waitFor();
      await page.getByTestId('back').click();
      await page.getByTestId('routines-screen').waitFor();
    });
  });
});
