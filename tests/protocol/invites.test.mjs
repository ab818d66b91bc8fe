// E-mail invitations over the wire: the procedures' refusal codes as the client
// sees them, the mail handed to the local SMTP sink in the inviter's language,
// and the mail function refusing anyone who may not act on the invitation.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { env, newUser, skip, sql, uniqueEmail } from './lib.mjs';

// The messages the sink received for an address (raw text of each file).
async function mailsTo(address, atLeast = 1) {
  for (let i = 0; i < 50; i++) {
    const found = readdirSync(env.mailDir)
      .filter((n) => n.endsWith('.eml'))
      .map((n) => readFileSync(join(env.mailDir, n), 'utf8'))
      .filter((m) => m.split('\r\n', 1)[0].includes(address));
    if (found.length >= atLeast) return found;
    await sleep(100);
  }
  return [];
}

const subjectOf = (mail) => {
  const raw = /^Subject: (.*)$/m.exec(mail)?.[1]?.trim() ?? '';
  const word = /^=\?UTF-8\?B\?(.*)\?=$/.exec(raw);
  return word ? Buffer.from(word[1], 'base64').toString('utf8') : raw;
};

describe('e-mail invitations', { skip }, () => {
  test('an owner invites by e-mail; the mail reaches the sink in their language; refusals carry codes', async () => {
    const owner = await newUser({ full_name: 'Inviting Owner', role: 'owner' });
    const gym = await owner.client.rpc('create_gym', { p_name: 'Mail Gym' });
    assert.equal(gym.error, null);
    const address = uniqueEmail('invitee');

    const created = await owner.client.rpc('create_gym_invite', {
      p_gym_id: gym.data, p_email: `  ${address.toUpperCase()} `, p_role: 'practitioner',
    });
    assert.equal(created.error, null);
    const [invite] = created.data;
    assert.equal(invite.email, address);
    assert.equal(invite.role, 'practitioner');

    const sent = await owner.client.functions.invoke('send-gym-invite', { body: { inviteId: invite.id, locale: 'es-AR' } });
    assert.equal(sent.error, null);
    if (env.mailDir) {
      assert.equal(sent.data.delivery, 'resend');
      const [mail] = await mailsTo(address);
      assert.ok(mail, 'the mail reached the sink');
      assert.equal(subjectOf(mail), 'Invitación para sumarte a Mail Gym');
      assert.match(mail, /Inviting Owner te invitó a sumarte a Mail Gym como profesional\./);
      assert.ok(mail.includes(`/invite/${invite.token}\r\n`), 'the link carries the token');
      assert.ok(!mail.includes('/es/invite/'), 'Spanish links have no language segment');
      // Inviting the same address again right after the mail waits for the cooldown.
      const again = await owner.client.rpc('create_gym_invite', { p_gym_id: gym.data, p_email: address, p_role: 'practitioner' });
      assert.equal(again.error?.message, 'INVITE_SEND_COOLDOWN');
    } else {
      assert.equal(sent.data.delivery, 'none');
    }

    // An existing member of the gym cannot be invited.
    const ownerAgain = await owner.client.rpc('create_gym_invite', { p_gym_id: gym.data, p_email: owner.email, p_role: 'admin' });
    assert.equal(ownerAgain.error?.message, 'ALREADY_GYM_MEMBER');

    // A trainer of the gym reads no tokens, calls no procedure and cannot have the mail sent.
    const trainer = await newUser({ full_name: 'Gym Trainer', role: 'trainer' });
    sql(`insert into public.gym_memberships (gym_id, profile_id, role, status) values (:'gym', :'who', 'trainer', 'active')`,
      { gym: gym.data, who: trainer.user.id });
    const tokens = await trainer.client.from('gym_invites').select('token').eq('gym_id', gym.data);
    assert.deepEqual(tokens.data, []);
    const byTrainer = await trainer.client.rpc('create_gym_invite', { p_gym_id: gym.data, p_email: uniqueEmail(), p_role: 'client' });
    assert.equal(byTrainer.error?.message, 'NOT_GYM_ADMIN');
    const cancelByTrainer = await trainer.client.rpc('cancel_gym_invite', { p_id: invite.id });
    assert.equal(cancelByTrainer.error?.message, 'NOT_GYM_ADMIN');
    const mailByTrainer = await trainer.client.functions.invoke('send-gym-invite', { body: { inviteId: invite.id, locale: 'en' } });
    assert.equal(mailByTrainer.error?.context?.status, 404);

    // The owner of another gym cannot have this gym's invitation mailed.
    const other = await newUser({ full_name: 'Other Owner', role: 'owner' });
    assert.equal((await other.client.rpc('create_gym', { p_name: 'Other Gym' })).error, null);
    const mailByOther = await other.client.functions.invoke('send-gym-invite', { body: { inviteId: invite.id, locale: 'en' } });
    assert.equal(mailByOther.error?.context?.status, 404);
    if (env.mailDir) assert.equal((await mailsTo(address)).length, 1, 'no second mail');

    // Cancelling: once, then it is gone.
    assert.equal((await owner.client.rpc('cancel_gym_invite', { p_id: invite.id })).error, null);
    const twice = await owner.client.rpc('cancel_gym_invite', { p_id: invite.id });
    assert.equal(twice.error?.message, 'INVITE_NOT_FOUND');
  });
});
