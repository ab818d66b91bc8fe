// The reference side of the pull benchmark: the requests of the desktop's full
// pull (same tables, filters, order, 1,000-row pages read by key, id chunks of
// 100) made by the hosted backend's official JavaScript client, each page
// written into SQLite (better-sqlite3, one transaction a page, prepared
// upserts). Prints one JSON line: seconds, rows written, resident memory.
//
// Environment: GYM_BENCH_URL, GYM_BENCH_ANON_KEY, GYM_BENCH_EMAIL,
// GYM_BENCH_PASSWORD, GYM_BENCH_DB (the SQLite file to create).
import Database from 'better-sqlite3';
import { createClient } from '@supabase/supabase-js';
import ws from 'ws';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};

const PAGE = 1000;
const CHUNK = 100;
const STAFF = ['owner', 'admin', 'practitioner'];

const client = createClient(env('GYM_BENCH_URL'), env('GYM_BENCH_ANON_KEY'), {
  auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
  realtime: { transport: ws },
});
const { data: signedIn, error: signInError } = await client.auth.signInWithPassword({
  email: env('GYM_BENCH_EMAIL'),
  password: env('GYM_BENCH_PASSWORD'),
});
if (signInError) throw signInError;
const userId = signedIn.user.id;

const db = new Database(env('GYM_BENCH_DB'));
db.pragma('journal_mode = WAL');

// Tables are made on first sight from the columns of the first row.
const tables = new Map();
let written = 0;
function stored(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'boolean') return v ? 1 : 0;
  if (typeof v === 'object') return JSON.stringify(v);
  return v;
}
function upsertOf(table, row) {
  let t = tables.get(table);
  if (!t) {
    const columns = Object.keys(row).filter((k) => !Array.isArray(row[k]) || k === 'notification_prefs');
    const q = (c) => `"${c}"`;
    db.exec(
      `CREATE TABLE IF NOT EXISTS ${q(table)} (${columns.map((c) => (c === 'id' ? '"id" TEXT PRIMARY KEY' : q(c))).join(', ')})`,
    );
    const sets = columns.filter((c) => c !== 'id').map((c) => `${q(c)} = excluded.${q(c)}`);
    const sql =
      `INSERT INTO ${q(table)} (${columns.map(q).join(', ')}) VALUES (${columns.map(() => '?').join(', ')}) ` +
      `ON CONFLICT (id) DO ${sets.length ? `UPDATE SET ${sets.join(', ')}` : 'NOTHING'}`;
    t = { columns, stmt: db.prepare(sql) };
    tables.set(table, t);
  }
  return t;
}
function writeRows(table, rows) {
  if (!rows.length) return;
  const t = upsertOf(table, rows[0]);
  db.transaction(() => {
    for (const r of rows) {
      t.stmt.run(t.columns.map((c) => stored(r[c])));
      written++;
    }
  })();
}
function writeRoutines(rows) {
  const days = [];
  const exercises = [];
  const sets = [];
  const bare = rows.map(({ routine_days, ...r }) => {
    for (const { exercises: ex, ...d } of routine_days ?? []) {
      days.push(d);
      for (const { exercise_sets: s, ...e } of ex ?? []) {
        exercises.push(e);
        sets.push(...(s ?? []));
      }
    }
    return r;
  });
  writeRows('routines', bare);
  writeRows('routine_days', days);
  writeRows('exercises', exercises);
  writeRows('exercise_sets', sets);
}

function check({ data, error }) {
  if (error) throw new Error(error.message);
  return data;
}

// Every page of one read, by key when ordered by id alone, else by offset.
async function eachPage(build, order, onPage) {
  const byKey = order.length === 1 && order[0] === 'id';
  let lastId = null;
  for (let from = 0; ; from += PAGE) {
    let q = build();
    for (const c of order) q = q.order(c);
    if (byKey && lastId) q = q.gte('id', lastId).range(0, PAGE - 1);
    else q = q.range(from, from + PAGE - 1);
    let page = check(await q);
    const size = page.length;
    if (byKey && lastId && page.length && page[0].id === lastId) page = page.slice(1);
    onPage(page);
    if (size < PAGE) return;
    if (byKey) lastId = page.length ? page[page.length - 1].id : lastId;
  }
}
const all = async (build, order = ['id']) => {
  const out = [];
  await eachPage(build, order, (p) => out.push(...p));
  return out;
};
const chunks = (ids) => {
  const out = [];
  for (let i = 0; i < ids.length; i += CHUNK) out.push(ids.slice(i, i + CHUNK));
  return out;
};
const byGym = (table, gymId, select = '*') => () => client.from(table).select(select).eq('gym_id', gymId);

const started = process.hrtime.bigint();

writeRows('profiles', check(await client.from('profiles').select('*').eq('id', userId)));
const memberships = await all(() =>
  client.from('gym_memberships').select('*').eq('profile_id', userId).eq('status', 'active').in('role', STAFF),
);
const gymIds = [...new Set(memberships.map((m) => m.gym_id))];
writeRows('gyms', check(await client.from('gyms').select('*').in('id', gymIds)));

for (const gymId of gymIds) {
  const profileIds = new Set();
  await eachPage(byGym('gym_memberships', gymId), ['id'], (rows) => {
    for (const r of rows) profileIds.add(r.profile_id);
    writeRows('gym_memberships', rows);
  });
  for (const ids of chunks([...profileIds]))
    await eachPage(() => client.from('profiles').select('*').in('id', ids), ['id'], (r) => writeRows('profiles', r));
  for (const table of ['gym_invite_codes', 'professional_clients', 'gym_class_templates'])
    await eachPage(byGym(table, gymId), ['id'], (r) => writeRows(table, r));
  const instanceIds = [];
  await eachPage(byGym('gym_class_instances', gymId), ['id'], (rows) => {
    for (const r of rows) instanceIds.push(r.id);
    writeRows('gym_class_instances', rows);
  });
  for (const ids of chunks(instanceIds))
    await eachPage(
      () => client.from('gym_class_bookings').select('*').in('instance_id', ids),
      ['id'],
      (r) => writeRows('gym_class_bookings', r),
    );
  await eachPage(byGym('routines', gymId, '*, routine_days(*, exercises(*, exercise_sets(*)))'), ['id'], writeRoutines);
  for (const table of [
    'finance_categories',
    'gym_finances',
    'gym_member_billing',
    'gym_services',
    'gym_service_practitioners',
    'gym_practitioner_availability',
    'gym_practitioner_time_off',
    'gym_service_patients',
  ])
    await eachPage(byGym(table, gymId), ['id'], (r) => writeRows(table, r));
  const windowStart = new Date(Date.now() - 30 * 86400000).toISOString();
  const appointmentIds = [];
  await eachPage(
    () => byGym('gym_service_appointments', gymId)().gte('ends_at', windowStart),
    ['starts_at', 'id'],
    (rows) => {
      for (const r of rows) appointmentIds.push(r.id);
      writeRows('gym_service_appointments', rows);
    },
  );
  for (const ids of chunks(appointmentIds))
    await eachPage(
      () => client.from('gym_service_attendees').select('*').in('appointment_id', ids),
      ['id'],
      (r) => writeRows('gym_service_attendees', r),
    );
  for (const table of ['gym_service_packs', 'gym_service_patient_notes', 'gym_service_patient_consents'])
    await eachPage(byGym(table, gymId), ['id'], (r) => writeRows(table, r));
}

const seconds = Number(process.hrtime.bigint() - started) / 1e9;
db.close();
console.log(JSON.stringify({ seconds, rows: written, rssMb: process.memoryUsage().rss / 1048576 }));
