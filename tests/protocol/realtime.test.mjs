import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { skip, sql, newUser, client, serviceClient } from './lib.mjs';

function subscribe(channel) {
  return new Promise((resolve) => {
    channel.subscribe((status, err) => {
      if (status !== 'CLOSED') resolve({ status, err });
    });
  });
}

// Waits for `count` messages (or gives up after a generous bound).
async function received(list, count, bound = 10000) {
  for (let waited = 0; list.length < count && waited < bound; waited += 50) await sleep(50);
  return list;
}

const send = (topic, payload, event = 'notification', isPrivate = true) =>
  sql(`select realtime.send(:'payload'::jsonb, :'event', :'topic', ${isPrivate})`, {
    payload: JSON.stringify(payload), event, topic,
  });

for (const vsn of ['1.0.0', '2.0.0']) {
  describe(`private user channel (protocol ${vsn})`, { skip }, () => {
    test('the own channel subscribes and receives broadcasts; token refresh keeps it', async () => {
      const me = await newUser(undefined, { realtime: { vsn } });
      const db = me.client;
      await db.realtime.setAuth(me.session.access_token);
      const messages = [];
      const channel = db.channel(`user:${me.user.id}`, { config: { private: true } })
        .on('broadcast', { event: 'notification' }, (m) => messages.push(m.payload));
      const { status } = await subscribe(channel);
      assert.equal(status, 'SUBSCRIBED');

      const note = { type: 'dues_due', data: { member: 'x' }, id: randomUUID(), created_at: new Date().toISOString() };
      send(`user:${me.user.id}`, note);
      send(`user:${me.user.id}`, { ignored: true }, 'something-else');
      send(`user:${randomUUID()}`, { not: 'mine' });
      assert.deepEqual(await received(messages, 1), [note]);

      const refreshed = await db.auth.refreshSession({ refresh_token: me.session.refresh_token });
      await db.realtime.setAuth(refreshed.data.session.access_token);
      const second = { type: 'after_refresh', data: {}, id: randomUUID(), created_at: new Date().toISOString() };
      send(`user:${me.user.id}`, second);
      assert.deepEqual((await received(messages, 2)).at(-1), second);
      assert.equal(messages.length, 2);

      assert.equal(await db.removeChannel(channel), 'ok');
      send(`user:${me.user.id}`, { after: 'leave' });
      await sleep(300);
      assert.equal(messages.length, 2);
      await db.realtime.disconnect();
    });

    test("joining another user's channel is refused", async () => {
      const me = await newUser(undefined, { realtime: { vsn } });
      const other = await newUser();
      await me.client.realtime.setAuth(me.session.access_token);
      const channel = me.client.channel(`user:${other.user.id}`, { config: { private: true } });
      const { status, err } = await subscribe(channel);
      assert.equal(status, 'CHANNEL_ERROR');
      assert.match(String(err?.message ?? err), /permissions/);
      await me.client.realtime.disconnect();
    });
  });
}

describe('token changes on a joined channel', { skip }, () => {
  test("switching the socket to another user's token closes the private channel", async () => {
    const me = await newUser();
    const other = await newUser();
    await me.client.realtime.setAuth(me.session.access_token);
    const messages = [];
    const channel = me.client.channel(`user:${me.user.id}`, { config: { private: true } })
      .on('broadcast', { event: 'notification' }, (m) => messages.push(m.payload));
    assert.equal((await subscribe(channel)).status, 'SUBSCRIBED');
    await me.client.realtime.setAuth(other.session.access_token);
    await sleep(300);
    send(`user:${me.user.id}`, { after: 'switch' });
    await sleep(500);
    assert.deepEqual(messages, []);
    await me.client.realtime.disconnect();
  });
});

describe('client broadcasts', { skip }, () => {
  test('a broadcast sent by one socket reaches the others on the channel', async () => {
    const me = await newUser();
    const a = me.client;
    const b = (await newUser()).client;
    await a.realtime.setAuth(me.session.access_token);
    const topic = `room-${randomUUID()}`;
    const got = [];
    const listener = b.channel(topic).on('broadcast', { event: 'ping' }, (m) => got.push(m.payload));
    assert.equal((await subscribe(listener)).status, 'SUBSCRIBED');
    const sender = a.channel(topic, { config: { broadcast: { ack: true } } });
    assert.equal((await subscribe(sender)).status, 'SUBSCRIBED');
    assert.equal(await sender.send({ type: 'broadcast', event: 'ping', payload: { n: 1 } }), 'ok');
    assert.deepEqual(await received(got, 1), [{ n: 1 }]);
    await a.realtime.disconnect();
    await b.realtime.disconnect();
  });
});

describe('notifications', { skip }, () => {
  test('a new notifications row is broadcast on its owner\'s channel', async (t) => {
    if (sql(`select to_regclass('public.notifications') is not null`) !== 't') return t.skip('no notifications table');
    const me = await newUser();
    await me.client.realtime.setAuth(me.session.access_token);
    const messages = [];
    const channel = me.client.channel(`user:${me.user.id}`, { config: { private: true } })
      .on('broadcast', { event: 'notification' }, (m) => messages.push(m.payload));
    assert.equal((await subscribe(channel)).status, 'SUBSCRIBED');
    const id = sql(`insert into public.notifications (profile_id, type, data) values (:'me', 'staff_joined', '{"name":"Bo"}')
      returning id`, { me: me.user.id });
    const [note] = await received(messages, 1);
    assert.equal(note.id, id);
    assert.equal(note.type, 'staff_joined');
    assert.deepEqual(note.data, { name: 'Bo' });
    assert.ok(note.created_at);
    await me.client.realtime.disconnect();
  });
});

describe('private topics', { skip }, () => {
  test("a user channel is private only: a public join of someone's channel is refused", async () => {
    const victim = await newUser();
    const attacker = await newUser();
    await attacker.client.realtime.setAuth(attacker.session.access_token);
    await victim.client.realtime.setAuth(victim.session.access_token);
    const anonymous = client();
    for (const [who, c] of [['the API key alone', anonymous], ['another user', attacker.client], ['the user', victim.client]]) {
      const { status, err } = await subscribe(c.channel(`user:${victim.user.id}`));
      assert.equal(status, 'CHANNEL_ERROR', who);
      assert.match(String(err?.message ?? err), /permissions/, who);
    }
    for (const c of [anonymous, attacker.client, victim.client]) await c.realtime.disconnect();
  });

  test('broadcasts reach only the subscribers joined with their own flag', async () => {
    const topic = `room-${randomUUID()}`;
    const service = serviceClient();
    await service.realtime.setAuth();  // the service key
    const anonymous = client();
    const sender = client();
    const privately = [];
    const publicly = [];
    const priv = service.channel(topic, { config: { private: true } })
      .on('broadcast', { event: 'ping' }, (m) => privately.push(m.payload.n));
    const pub = anonymous.channel(topic).on('broadcast', { event: 'ping' }, (m) => publicly.push(m.payload.n));
    const out = sender.channel(topic, { config: { broadcast: { ack: true } } });
    for (const ch of [priv, pub, out]) assert.equal((await subscribe(ch)).status, 'SUBSCRIBED');

    send(topic, { n: 1 }, 'ping', true);
    send(topic, { n: 2 }, 'ping', false);
    assert.equal(await out.send({ type: 'broadcast', event: 'ping', payload: { n: 3 } }), 'ok');
    await received(publicly, 2);
    await received(privately, 1);
    await sleep(300);
    assert.deepEqual(privately, [1]);
    assert.deepEqual(publicly.sort(), [2, 3]);
    for (const c of [service, anonymous, sender]) await c.realtime.disconnect();
  });

  test("a user cannot send into a private channel, not even their own", async () => {
    const me = await newUser();
    await me.client.realtime.setAuth(me.session.access_token);
    const service = serviceClient();
    await service.realtime.setAuth();
    const heard = [];
    const listener = service.channel(`user:${me.user.id}`, { config: { private: true } })
      .on('broadcast', { event: 'notification' }, (m) => heard.push(m.payload));
    assert.equal((await subscribe(listener)).status, 'SUBSCRIBED');
    const own = me.client.channel(`user:${me.user.id}`, { config: { private: true, broadcast: { ack: true } } });
    assert.equal((await subscribe(own)).status, 'SUBSCRIBED');
    const forged = { type: 'staff_invite_accepted', data: { gymName: 'Forged' }, id: randomUUID() };
    assert.equal(await own.send({ type: 'broadcast', event: 'notification', payload: forged }), 'error');
    await sleep(500);
    assert.deepEqual(heard, []);
    await me.client.realtime.disconnect();
    await service.realtime.disconnect();
  });
});
