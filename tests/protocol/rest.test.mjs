import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { skip, sql, newUser, client, raw, env } from './lib.mjs';

// Tables of this suite only; each run works with fresh accounts, and the
// row-level rules keep each account to its own rows.
const schema = `
create table if not exists public.proto_parent (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null default auth.uid(),
  name text not null unique,
  score int,
  note text,
  active boolean,
  created_at timestamptz not null default now()
);
create table if not exists public.proto_child (
  id uuid primary key default gen_random_uuid(),
  parent_id uuid not null references public.proto_parent (id) on delete cascade,
  owner_id uuid not null default auth.uid(),
  label text,
  position int
);
create table if not exists public.proto_grandchild (
  id uuid primary key default gen_random_uuid(),
  child_id uuid not null references public.proto_child (id) on delete cascade,
  owner_id uuid not null default auth.uid(),
  value text not null
);
create extension if not exists btree_gist;
create table if not exists public.proto_booking (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null default auth.uid(),
  room int not null,
  during tstzrange not null,
  constraint proto_booking_no_overlap exclude using gist (room with =, during with &&)
);
create table if not exists public.proto_bulk (
  id bigint primary key,
  owner_id uuid not null default auth.uid()
);
do $$
declare t text;
begin
  foreach t in array array['proto_parent', 'proto_child', 'proto_grandchild', 'proto_bulk', 'proto_booking'] loop
    execute format('alter table public.%I enable row level security', t);
    execute format('drop policy if exists own_rows on public.%I', t);
    execute format('create policy own_rows on public.%I to authenticated using (owner_id = auth.uid()) with check (owner_id = auth.uid())', t);
    execute format('grant all on public.%I to authenticated', t);
  end loop;
end $$;
create or replace function public.proto_sum(p_a int, p_b int default 10) returns int language sql as $$ select p_a + p_b $$;
create or replace function public.proto_named(p_names text[]) returns setof public.proto_parent
  language sql stable as $$ select * from public.proto_parent where name = any(p_names) order by name $$;
create or replace function public.proto_echo(p_data jsonb, p_day date, p_id uuid) returns jsonb
  language sql as $$ select jsonb_build_object('data', p_data, 'next_day', p_day + 1, 'id', p_id) $$;
create or replace function public.proto_refuse(p_code text) returns void language plpgsql as $$
begin
  if p_code = 'missing' then raise exception 'row not found' using errcode = 'P0002'; end if;
  raise exception '%', p_code using errcode = 'P0001';
end $$;
grant execute on all functions in schema public to authenticated;
`;

let owner, other, tag;

before(async () => {
  if (skip) return;
  sql(schema);
  owner = await newUser();
  other = await newUser();
  tag = randomUUID().slice(0, 8);
  const db = owner.client;
  const rows = [
    { name: `${tag}-a`, score: 1, note: 'first', active: true },
    { name: `${tag}-b`, score: 2, note: null, active: false },
    { name: `${tag}-c`, score: 3, note: 'third', active: true },
    { name: `${tag}-d`, score: null, note: 'none', active: null },
    { name: `${tag}-e`, score: 5, note: 'fifth', active: true },
  ];
  const { error } = await db.from('proto_parent').insert(rows);
  assert.equal(error, null);
});

// The suite's tables are not part of the product schema: leave none behind.
after(() => {
  if (skip) return;
  sql(`drop table if exists public.proto_grandchild, public.proto_child, public.proto_parent,
         public.proto_bulk, public.proto_booking cascade;
       drop function if exists public.proto_sum(int, int), public.proto_named(text[]),
         public.proto_echo(jsonb, date, uuid), public.proto_refuse(text);`);
});

const names = (data) => data.map((r) => r.name.slice(-1)).join('');

describe('select', { skip }, () => {
  test('filters, ordering and ranges', async () => {
    const db = owner.client;
    const q = () => db.from('proto_parent').select('name');
    const cases = [
      ['eq', q().eq('score', 2).order('name'), 'b'],
      ['neq', q().neq('score', 2).order('name'), 'ace'],
      ['in', q().in('score', [1, 3]).order('name'), 'ac'],
      ['gte', q().gte('score', 3).order('name'), 'ce'],
      ['lte', q().lte('score', 2).order('name'), 'ab'],
      ['gt lt', q().gt('score', 1).lt('score', 5).order('name'), 'bc'],
      ['is null', q().is('score', null), 'd'],
      ['not is null', q().not('score', 'is', null).order('name'), 'abce'],
      ['is true', q().is('active', true).order('name'), 'ace'],
      ['is false', q().is('active', false), 'b'],
      ['desc nulls last', q().order('score', { ascending: false, nullsFirst: false }), 'ecbad'],
      ['asc nulls first', q().order('score', { ascending: true, nullsFirst: true }), 'dabce'],
      ['range', q().order('name').range(1, 2), 'bc'],
      ['limit', q().order('name').limit(2), 'ab'],
      ['in with a quoted comma', q().in('note', ['third', 'a,b']), 'c'],
    ];
    for (const [name, query, expected] of cases) {
      const { data, error } = await query;
      assert.equal(error, null, name);
      assert.equal(names(data), expected, name);
    }
  });

  test('counting answers the total with the page', async () => {
    const { data, count, error } = await owner.client
      .from('proto_parent').select('name', { count: 'exact' }).order('name').range(0, 1);
    assert.equal(error, null);
    assert.equal(data.length, 2);
    assert.equal(count, 5);
    const head = await owner.client.from('proto_parent').select('*', { count: 'exact', head: true });
    assert.equal(head.count, 5);
    assert.equal(head.data, null);
  });

  test('embedded children three levels deep, with their own filters and order', async () => {
    const db = owner.client;
    const { data: parent } = await db.from('proto_parent').select('id').eq('name', `${tag}-a`).single();
    const { data: kids, error } = await db.from('proto_child')
      .insert([{ parent_id: parent.id, label: 'x', position: 2 }, { parent_id: parent.id, label: 'y', position: 1 }])
      .select('id, label');
    assert.equal(error, null);
    const x = kids.find((k) => k.label === 'x');
    await db.from('proto_grandchild').insert([{ child_id: x.id, value: 'g1' }, { child_id: x.id, value: 'g2' }]);

    const tree = await db.from('proto_parent')
      .select('name, proto_child(label, position, proto_grandchild(value))')
      .eq('name', `${tag}-a`)
      .order('position', { referencedTable: 'proto_child' })
      .single();
    assert.equal(tree.error, null);
    assert.deepEqual(tree.data.proto_child.map((c) => c.label), ['y', 'x']);
    assert.deepEqual(tree.data.proto_child[1].proto_grandchild.map((g) => g.value).sort(), ['g1', 'g2']);
    assert.deepEqual(tree.data.proto_child[0].proto_grandchild, []);

    // Many-to-one embeds answer an object; an alias renames it.
    const up = await db.from('proto_grandchild')
      .select('value, child:proto_child(label, parent:proto_parent(name))').eq('value', 'g1').single();
    assert.equal(up.error, null);
    assert.deepEqual(up.data, { value: 'g1', child: { label: 'x', parent: { name: `${tag}-a` } } });

    const filtered = await db.from('proto_parent').select('name, proto_child(label)')
      .eq('name', `${tag}-a`).eq('proto_child.label', 'y').single();
    assert.deepEqual(filtered.data.proto_child, [{ label: 'y' }]);

    const unknown = await db.from('proto_parent').select('name, nothing_here(*)');
    assert.equal(unknown.error.code, 'PGRST200');
  });

  test('single and maybe-single', async () => {
    const db = owner.client;
    const none = await db.from('proto_parent').select('name').eq('name', 'no-such').single();
    assert.equal(none.error.code, 'PGRST116');
    assert.equal(none.status, 406);
    const many = await db.from('proto_parent').select('name').single();
    assert.equal(many.error.code, 'PGRST116');
    const maybe = await db.from('proto_parent').select('name').eq('name', 'no-such').maybeSingle();
    assert.equal(maybe.error, null);
    assert.equal(maybe.data, null);
    const one = await db.from('proto_parent').select('name, score').eq('name', `${tag}-c`).single();
    assert.deepEqual(one.data, { name: `${tag}-c`, score: 3 });
  });

  test('one answer holds at most 1,000 rows', async () => {
    const db = owner.client;
    const base = Number(BigInt.asUintN(40, BigInt('0x' + tag)));
    const rows = Array.from({ length: 1005 }, (_, i) => ({ id: base * 2000 + i }));
    assert.equal((await db.from('proto_bulk').insert(rows)).error, null);
    const { data, count } = await db.from('proto_bulk').select('id', { count: 'exact' });
    assert.equal(data.length, 1000);
    assert.equal(count, 1005);
    const limited = await db.from('proto_bulk').select('id').limit(5000);
    assert.equal(limited.data.length, 1000);
  });
});

describe('writes', { skip }, () => {
  // As on the hosted backend, the row must still be valid as an insert (NOT NULL
  // columns present); the update then touches only the columns sent.
  test('an upsert on id changes only the columns it sends', async () => {
    const db = owner.client;
    const id = randomUUID();
    await db.from('proto_parent').insert({ id, name: `${tag}-u`, score: 1, note: 'keep me', active: true });
    const merged = await db.from('proto_parent').upsert({ id, name: `${tag}-u`, score: 9 }, { onConflict: 'id' }).select('name, score, note, active').single();
    assert.equal(merged.error, null);
    assert.deepEqual(merged.data, { name: `${tag}-u`, score: 9, note: 'keep me', active: true });

    const ignored = await db.from('proto_parent').upsert({ id, name: `${tag}-u`, score: 100 }, { onConflict: 'id', ignoreDuplicates: true }).select();
    assert.equal(ignored.error, null);
    assert.deepEqual(ignored.data, []);

    const batch = await db.from('proto_parent').upsert([
      { id, name: `${tag}-u`, note: 'changed' },
      { id: randomUUID(), name: `${tag}-v`, score: 7 },
    ], { onConflict: 'id' }).select('name, score, note').order('name');
    assert.equal(batch.error, null);
    const { data } = await db.from('proto_parent').select('score, note').eq('id', id).single();
    assert.deepEqual(data, { score: 9, note: 'changed' });
  });

  test('update and delete by id answer the changed rows', async () => {
    const db = owner.client;
    const { data: row } = await db.from('proto_parent').insert({ name: `${tag}-w`, score: 1 }).select('id').single();
    const upd = await db.from('proto_parent').update({ score: 2, note: 'edited' }).eq('id', row.id).select('score, note');
    assert.deepEqual(upd.data, [{ score: 2, note: 'edited' }]);
    const minimal = await db.from('proto_parent').update({ score: 3 }).eq('id', row.id);
    assert.equal(minimal.error, null);
    assert.equal(minimal.status, 204);
    const del = await db.from('proto_parent').delete().eq('id', row.id).select('id');
    assert.deepEqual(del.data, [{ id: row.id }]);
    const gone = await db.from('proto_parent').select('id').eq('id', row.id);
    assert.deepEqual(gone.data, []);
  });

  test('another account neither sees nor changes the rows', async () => {
    const { data: mine } = await owner.client.from('proto_parent').select('id').eq('name', `${tag}-a`).single();
    const theirs = other.client;
    assert.deepEqual((await theirs.from('proto_parent').select('id').eq('id', mine.id)).data, []);
    const upd = await theirs.from('proto_parent').update({ score: 0 }).eq('id', mine.id).select();
    assert.deepEqual(upd.data, []);
    const steal = await theirs.from('proto_parent').upsert({ id: mine.id, name: `${tag}-stolen`, owner_id: other.user.id }, { onConflict: 'id' });
    assert.ok(steal.error);
    const forged = await theirs.from('proto_parent').insert({ name: `${tag}-forged`, owner_id: owner.user.id });
    assert.equal(forged.error.code, '42501');
    assert.equal(forged.status, 403);
    const anon = await client().from('proto_parent').select('id');
    assert.ok(anon.error || anon.data.length === 0);
  });

  test('database errors pass through with their SQLSTATE and HTTP status', async () => {
    const db = owner.client;
    const room = Number.parseInt(tag.slice(0, 6), 16);
    await db.from('proto_booking').insert({ room, during: '[2030-01-01 10:00Z,2030-01-01 11:00Z)' });
    const cases = [
      ['overlapping booking', db.from('proto_booking').insert({ room, during: '[2030-01-01 10:30Z,2030-01-01 12:00Z)' }), '23P01', 409],
      ['unique value taken', db.from('proto_parent').insert({ name: `${tag}-a` }), '23505', 409],
      ['row still referenced', db.from('proto_child').insert({ parent_id: randomUUID(), label: 'orphan' }), '23503', 409],
      ['missing value', db.from('proto_parent').insert({ score: 1 }), '23502', 400],
      ['invalid value', db.from('proto_parent').select('id').eq('score', 'abc'), '22P02', 400],
      ['unknown column', db.from('proto_parent').select('id').eq('nope', 1), '42703', 400],
      ['unknown table', db.from('proto_nowhere').select('*'), 'PGRST205', 404],
      ['unknown column written', db.from('proto_parent').insert({ name: 'x', nope: 1 }), 'PGRST204', 400],
    ];
    for (const [name, query, code, status] of cases) {
      const { error, status: got } = await query;
      assert.equal(error?.code, code, name);
      assert.equal(got, status, name);
      assert.ok(typeof error.message === 'string' && error.message.length > 0, name);
      assert.ok('details' in error && 'hint' in error, name);
    }
  });
});

describe('procedures', { skip }, () => {
  test('named p_ arguments, scalar, set, json, date and array answers', async () => {
    const db = owner.client;
    assert.equal((await db.rpc('proto_sum', { p_a: 2, p_b: 3 })).data, 5);
    assert.equal((await db.rpc('proto_sum', { p_a: 2 })).data, 12);
    const set = await db.rpc('proto_named', { p_names: [`${tag}-c`, `${tag}-a`] });
    assert.deepEqual(set.data.map((r) => r.name), [`${tag}-a`, `${tag}-c`]);
    const id = randomUUID();
    const echo = await db.rpc('proto_echo', { p_data: { k: [1, 'two'] }, p_day: '2024-02-28', p_id: id });
    assert.deepEqual(echo.data, { data: { k: [1, 'two'] }, next_day: '2024-02-29', id });
  });

  test('refusals carry the code and the bare message', async () => {
    const db = owner.client;
    const refused = await db.rpc('proto_refuse', { p_code: 'dues_plan_paused' });
    assert.equal(refused.error.code, 'P0001');
    assert.equal(refused.error.message, 'dues_plan_paused');
    assert.equal(refused.status, 400);
    const missing = await db.rpc('proto_refuse', { p_code: 'missing' });
    assert.equal(missing.error.code, 'P0002');
    const unknown = await db.rpc('proto_no_such_function', { p_x: 1 });
    assert.equal(unknown.error.code, 'PGRST202');
    assert.equal(unknown.status, 404);
    const wrongArgs = await db.rpc('proto_sum', { p_z: 1 });
    assert.equal(wrongArgs.error.code, 'PGRST202');
  });

  test('a malformed body is refused', async () => {
    const res = await raw('/rest/v1/rpc/proto_refuse', {
      method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${owner.session.access_token}` },
      body: '{"p_code": 1',
    });
    assert.equal(res.status, 400);
    assert.equal((await res.json()).code, 'PGRST102');
  });
});

describe('the request log', { skip: skip || (!env.data && 'GYM_TEST_BACKEND_DATA not set') }, () => {
  test('a path with encoded line breaks cannot forge a log line', async () => {
    const marker = randomUUID();
    const forged = `2026-01-01T00:00:00.000 info [standin] POST /auth/v1/token ${marker}`;
    for (const separator of ['%0A', '%0D%0A', '%E2%80%A8', '%1B%5B2K%0D']) {
      const res = await raw(`/rest/v1/x${separator}${encodeURIComponent(forged)}`);
      assert.equal(res.status, 404);
    }
    await sleep(200);
    const lines = readFileSync(join(env.data, 'standin.log'), 'utf8').split('\n').filter((l) => l.includes(marker));
    assert.equal(lines.length, 4);
    for (const line of lines) assert.match(line, /^\S+ info \[standin\] GET \/rest\/v1\/x\\(n|r\\n|u2028|x1b\[2K\\r)2026-01-01T/);
  });
});
