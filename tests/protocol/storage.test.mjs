import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { skip, env, newUser } from './lib.mjs';

const png = (n) => Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(32, n)]);

describe('storage', { skip }, () => {
  test('upload with overwrite, public read, and removal', async () => {
    const me = await newUser();
    const bucket = me.client.storage.from('avatars');
    const path = `${me.user.id}/avatar.png`;

    const first = await bucket.upload(path, png(1), { contentType: 'image/png', upsert: true });
    assert.equal(first.error, null);
    assert.equal(first.data.path, path);
    assert.equal(first.data.fullPath, `avatars/${path}`);

    const url = bucket.getPublicUrl(path).data.publicUrl;
    assert.ok(url.startsWith(`${env.url}/storage/v1/object/public/avatars/`));
    let res = await fetch(url);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'image/png');
    assert.deepEqual(Buffer.from(await res.arrayBuffer()), png(1));

    const again = await bucket.upload(path, png(2), { contentType: 'image/png', upsert: true });
    assert.equal(again.error, null);
    res = await fetch(url);
    assert.deepEqual(Buffer.from(await res.arrayBuffer()), png(2));

    const noOverwrite = await bucket.upload(path, png(3), { contentType: 'image/png' });
    assert.equal(noOverwrite.error?.statusCode, '409');

    // A Blob is sent as a multipart form.
    const blobPath = `${me.user.id}/photo.jpg`;
    const blob = await bucket.upload(blobPath, new Blob([png(4)], { type: 'image/jpeg' }), { upsert: true });
    assert.equal(blob.error, null);
    res = await fetch(bucket.getPublicUrl(blobPath).data.publicUrl);
    assert.equal(res.headers.get('content-type'), 'image/jpeg');
    assert.deepEqual(Buffer.from(await res.arrayBuffer()), png(4));

    const removed = await bucket.remove([path, blobPath]);
    assert.equal(removed.error, null);
    assert.deepEqual(removed.data.map((o) => o.name).sort(), [path, blobPath].sort());
    assert.equal((await fetch(url)).status, 404);
  });

  test("writing or removing in another user's folder is refused and changes nothing", async () => {
    const me = await newUser();
    const intruder = await newUser();
    const path = `${me.user.id}/avatar.png`;
    await me.client.storage.from('avatars').upload(path, png(5), { contentType: 'image/png', upsert: true });

    const theirs = intruder.client.storage.from('avatars');
    const write = await theirs.upload(path, png(6), { contentType: 'image/png', upsert: true });
    assert.equal(write.error?.statusCode, '403');
    const create = await theirs.upload(`${me.user.id}/other.png`, png(6), { contentType: 'image/png' });
    assert.equal(create.error?.statusCode, '403');
    const remove = await theirs.remove([path]);
    assert.deepEqual(remove.data, []);

    const res = await fetch(theirs.getPublicUrl(path).data.publicUrl);
    assert.deepEqual(Buffer.from(await res.arrayBuffer()), png(5));
  });

  test('bad bucket names and object keys are refused', async () => {
    const me = await newUser();
    const cases = [
      ['no-such-bucket', `${me.user.id}/a.png`, '404'],
      ['avatars', `${me.user.id}/..%2F..%2Fetc%2Fpasswd`, '400'],
      ['avatars', `${me.user.id}/a\u0001.png`, '400'],
    ];
    for (const [bucket, path, statusCode] of cases) {
      const { error } = await me.client.storage.from(bucket).upload(path, png(7), { contentType: 'image/png', upsert: true });
      assert.equal(error?.statusCode, statusCode, `${bucket} ${path}`);
    }
  });
});

describe('edge functions', { skip }, () => {
  test('send-gym-invite checks the caller and the invitation; unknown functions answer 404', async () => {
    const me = await newUser();
    const missing = await me.client.functions.invoke('no-such-function', { body: {} });
    assert.equal(missing.error?.context?.status, 404);
    const unknownInvite = await me.client.functions.invoke('send-gym-invite', {
      body: { inviteId: '00000000-0000-4000-8000-000000000000', locale: 'en' },
    });
    assert.equal(unknownInvite.error?.context?.status, 404);
    const malformed = await me.client.functions.invoke('send-gym-invite', { body: { inviteId: 'x' } });
    assert.equal(malformed.error?.context?.status, 400);

    const gym = await me.client.rpc('create_gym', { p_name: 'Invite Gym' });
    assert.equal(gym.error, null);
    const { sql } = await import('./lib.mjs');
    const inviteId = sql(`insert into public.gym_invites (gym_id, email, role, invited_by)
      values (:'gym', 'invitee@protocol.test', 'admin', :'me') returning id`, { gym: gym.data, me: me.user.id });
    const sent = await me.client.functions.invoke('send-gym-invite', { body: { inviteId, locale: 'en' } });
    assert.equal(sent.error, null);
    assert.equal(typeof sent.data.delivery, 'string');
    // Someone outside the gym cannot have it mailed.
    const stranger = await newUser();
    const refused = await stranger.client.functions.invoke('send-gym-invite', { body: { inviteId, locale: 'en' } });
    assert.equal(refused.error?.context?.status, 404);
  });
});
