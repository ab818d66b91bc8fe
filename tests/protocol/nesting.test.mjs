import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { skip, env, newUser, raw } from './lib.mjs';

// JSON nested far deeper than any real request, at every place the stand-in
// reads JSON from a caller: each is refused (or ignored, for a socket frame),
// and the server keeps answering.
const deep = (n = 100000) => '['.repeat(n) + ']'.repeat(n);
const deepObject = (n = 100000) => '{"a":'.repeat(n) + '1' + '}'.repeat(n);

async function stillServing() {
  const res = await raw('/rest/v1/', { headers: { Authorization: `Bearer ${env.anonKey}` } });
  assert.ok(res.status < 500, `the stand-in answers again (${res.status})`);
}

describe('deeply nested JSON', { skip }, () => {
  test('request bodies are refused with a clear error', async () => {
    const me = await newUser();
    const auth = { 'Content-Type': 'application/json', Authorization: `Bearer ${me.session.access_token}` };
    const cases = [
      { what: 'table insert', path: '/rest/v1/gyms', body: deep(), code: 'PGRST102' },
      { what: 'insert row value', path: '/rest/v1/gyms', body: `[{"name":${deepObject()}}]`, code: 'PGRST102' },
      { what: 'procedure arguments', path: '/rest/v1/rpc/accept_staff_invite', body: `{"p_code":${deep()}}`, code: 'PGRST102' },
      { what: 'sign-up data', path: '/auth/v1/signup', body: `{"email":"x@y.test","password":"pw-123456","data":${deep()}}` },
      { what: 'function body', path: '/functions/v1/send-gym-invite', body: `{"inviteId":${deep()}}` },
      { what: 'storage removal', path: '/storage/v1/object/avatars', body: `{"prefixes":${deep()}}`, method: 'DELETE' },
    ];
    for (const c of cases) {
      const res = await raw(c.path, { method: c.method ?? 'POST', headers: auth, body: c.body });
      assert.equal(res.status, 400, `${c.what}: ${res.status}`);
      const body = await res.json();
      if (c.code) {
        assert.equal(body.code, c.code, c.what);
        assert.match(String(body.details), /nested deeper than 64 levels/, c.what);
      }
    }
    await stillServing();
  });

  test('a token whose header or claims nest deeply is refused', async () => {
    const part = (text) => Buffer.from(text).toString('base64url');
    for (const token of [`${part(deep(2000))}.${part('{}')}.x`, `${part('{"alg":"HS256"}')}.${part(deep(2000))}.x`]) {
      const res = await raw('/rest/v1/gyms?select=id', { headers: { Authorization: `Bearer ${token}` } });
      assert.equal(res.status, 401);
    }
    await stillServing();
  });

  test('a socket frame nested deeply is ignored and the socket goes on', async () => {
    const url = `${env.url.replace(/^http/, 'ws')}/realtime/v1/websocket?apikey=${env.anonKey}&vsn=1.0.0`;
    const socket = new WebSocket(url);
    await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
    const replies = [];
    socket.on('message', (m) => replies.push(JSON.parse(m.toString())));
    socket.send(`{"topic":"realtime:x","event":"phx_join","payload":${deepObject()},"ref":"1"}`);
    socket.send(`[null,"2","realtime:x","phx_join",${deep()}]`);
    socket.send('{"topic":"phoenix","event":"heartbeat","payload":{},"ref":"3"}');
    for (let i = 0; i < 100 && !replies.some((r) => r.ref === '3'); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(replies.some((r) => r.ref === '3' && r.payload?.status === 'ok'), JSON.stringify(replies));
    assert.ok(!replies.some((r) => r.ref === '1' || r.ref === '2'), 'the deep joins were not taken');
    socket.close();
    await stillServing();
  });
});
