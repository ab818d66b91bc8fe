// Staff and e-mail invitations from end to end: the real gym-desktop in browser
// mode against the stand-in backend and its mail sink. The owner invites a
// practitioner by e-mail and the mail arrives in the owner's language with the
// link; a second app instance signs up with that address, accepts and lands in
// the gym; the owner's roster shows the practitioner; the owner cancels another
// invitation, removes a trainer while offline (gone from the backend after the
// next cycle), and the backend's refusals land where the form shows them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser, startApp } from './harness.mjs';
import { backendEnv, createAccount, createGym, invokeFromPage, signIn, sqlFor, step } from './shell_support.mjs';

const env = backendEnv();
const mailDir = process.env.GYM_TEST_MAIL_DIR;

const sql = sqlFor(env);

async function waitFor(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** The raw messages the sink keeps for an address. */
function mailsTo(address) {
  return readdirSync(mailDir)
    .filter((n) => n.endsWith('.eml'))
    .map((n) => readFileSync(join(mailDir, n), 'utf8'))
    .filter((m) => m.split('\r\n', 1)[0].includes(address));
}

const skip = env === null ? 'no test backend (GYM_TEST_BACKEND_URL)' : !mailDir ? 'no mail sink (GYM_TEST_MAIL_DIR)' : false;

describe('staff and e-mail invitations', { skip }, () => {
  let ownerApp;
  let inviteeApp;
  let ownerBrowser;
  let inviteeBrowser;
  let owner;
  let trainer;
  let member;
  let gymId;

  before(async () => {
    owner = await createAccount(env, { fullName: 'Olga Owner', role: 'owner' });
    trainer = await createAccount(env, { fullName: 'Tomás Trainer' });
    member = await createAccount(env, { fullName: 'Marta Member', role: 'client' });
    gymId = createGym(env, owner.id, {
      name: 'Staff Gym',
      members: [
        { id: trainer.id, role: 'trainer' },
        { id: member.id, role: 'client' },
      ],
    });
    ownerApp = await startApp();
    inviteeApp = await startApp();
    ownerBrowser = await launchBrowser();
    inviteeBrowser = await launchBrowser();
  });

  after(async () => {
    await ownerBrowser?.close();
    await inviteeBrowser?.close();
    await ownerApp?.stop();
    await inviteeApp?.stop();
  });

  test('invite, accept, roster, cancel, offline removal and the refusals', async () => {
    const page = ownerBrowser.page;
    const practitionerEmail = `pia-${randomUUID().slice(0, 8)}@e2e.quorvin.example`;
    const otherEmail = `otto-${randomUUID().slice(0, 8)}@e2e.quorvin.example`;

    await page.goto(ownerApp.url);
    await page.getByTestId('login').waitFor();
    await step(page, 'staff-sign-in', () => signIn(page, owner));
    await page.goto(`${ownerApp.origin}/staff`);
    await page.getByTestId('staff-screen').waitFor();
    await step(page, 'staff-roster', () => page.getByRole('cell', { name: /Tomás Trainer/ }).waitFor({ timeout: 30000 }));

    const invite = async (email, role) => {
      await page.getByTestId('staff-invite').click();
      await page.getByTestId('invite-form').waitFor();
      await page.locator('input[name="email"]').fill(email);
      if (role) await page.getByLabel('Role').selectOption(role);
      await page.getByTestId('invite-send').click();
    };
    const closeDialog = () => page.keyboard.press('Escape');

    // The practitioner's invitation is mailed in the owner's language with the link.
    await step(page, 'staff-invite-practitioner', async () => {
      await invite(`  ${practitionerEmail.toUpperCase()} `, 'practitioner');
      await page.getByTestId('invite-delivery').getByText(`Invitation sent to ${practitionerEmail}.`).waitFor();
    });
    await waitFor(() => mailsTo(practitionerEmail).length === 1, 'the invitation mail');
    const [mail] = mailsTo(practitionerEmail);
    const token = sql(`select token from public.gym_invites where gym_id = '${gymId}' and email = '${practitionerEmail}'`);
    assert.match(mail, /Olga Owner invited you to join Staff Gym as practitioner\./);
    assert.ok(mail.includes(`/en/invite/${token}\r\n`), 'the mail carries the invitation link');

    // Inviting the same address again right away waits for the cooldown (above the button).
    await step(page, 'staff-cooldown', async () => {
      await page.getByTestId('invite-another').click();
      await page.locator('input[name="email"]').fill(practitionerEmail);
      await page.getByTestId('invite-send').click();
      await page.getByTestId('invite-form-error').getByText('An invitation was just emailed to that address.', { exact: false }).waitFor();
    });
    // A malformed address gets the app's own text under the field, not the browser's bubble.
    await step(page, 'staff-invalid-email', async () => {
      await page.locator('input[name="email"]').fill('someone@nowhere');
      await page.locator('input[name="email"]').press('Enter');
      await page.getByTestId('invite-form').getByText('Enter a valid email address.').waitFor();
    });
    // An existing member's address is refused under the e-mail field.
    await step(page, 'staff-already-member', async () => {
      await page.locator('input[name="email"]').fill(member.email);
      await page.getByTestId('invite-send').click();
      await page.getByText('That address already belongs to a member of your gym.').waitFor();
      assert.equal(await page.getByTestId('invite-form-error').count(), 0);
    });
    await step(page, 'staff-invite-other', async () => {
      await page.locator('input[name="email"]').fill(otherEmail);
      await page.getByTestId('invite-send').click();
      await page.getByTestId('invite-delivery').waitFor();
      await closeDialog();
    });
    await step(page, 'staff-pending-list', () => page.getByTestId('pending-invite').getByText(otherEmail).waitFor());

    // A second instance signs up with the invited address and accepts.
    const other = inviteeBrowser.page;
    await other.goto(inviteeApp.url);
    await other.getByTestId('login').waitFor();
    await step(other, 'invitee-sign-up', async () => {
      await other.goto(`${inviteeApp.origin}/register`);
      await other.getByTestId('register').waitFor();
      await other.locator('#register-name').fill('Pia Practitioner');
      await other.locator('#register-email').fill(practitionerEmail);
      await other.locator('#register-password').fill(`pw-${randomUUID()}`);
      await other.getByTestId('register-submit').click();
      await other.getByTestId('accept-invite').waitFor({ timeout: 30000 });
      await other.getByTestId('accept-invite-submit').click();
      await other.getByTestId('sidebar').waitFor({ timeout: 30000 });
    });
    assert.equal(
      sql(`select m.role || ' ' || m.status from public.gym_memberships m join public.profiles p on p.id = m.profile_id
           where m.gym_id = '${gymId}' and p.email = '${practitionerEmail}'`),
      'practitioner active',
    );

    // The owner's roster shows the practitioner once the next cycle brought the membership.
    await step(page, 'staff-roster-practitioner', async () => {
      await waitFor(async () => {
        await invokeFromPage(page, 'plugin:syncStore|syncNow');
        await invokeFromPage(page, 'plugin:staffStore|loadStaff', { gymId });
        return (await page.getByRole('cell', { name: /Pia Practitioner/ }).count()) === 1;
      }, 'the practitioner in the roster');
    });

    // Cancelling the other invitation.
    await step(page, 'staff-cancel-invite', async () => {
      const row = page.getByTestId('pending-invite').filter({ hasText: otherEmail });
      await row.getByTestId('pending-invite-cancel').click();
      await page.getByRole('dialog').getByRole('button', { name: 'Cancel invite' }).click();
      await row.waitFor({ state: 'detached' });
    });
    assert.equal(sql(`select count(*) from public.gym_invites where email = '${otherEmail}'`), '0');

    // Removing the trainer offline: gone locally at once, from the backend after the cycle.
    await invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: false });
    await step(page, 'staff-remove-offline', async () => {
      const row = page.getByRole('row').filter({ hasText: 'Tomás Trainer' });
      await row.getByTestId('staff-remove').click();
      await page.getByRole('dialog').getByRole('button', { name: 'Confirm' }).click();
      await row.waitFor({ state: 'detached' });
    });
    const trainerMemberships = () =>
      sql(`select count(*) from public.gym_memberships where gym_id = '${gymId}' and profile_id = '${trainer.id}'`);
    assert.equal(trainerMemberships(), '1', 'nothing reached the backend while offline');
    await invokeFromPage(page, 'plugin:connectivity|pageOnline', { online: true });
    await waitFor(async () => {
      await invokeFromPage(page, 'plugin:syncStore|syncNow');
      return trainerMemberships() === '0';
    }, 'the removal on the backend');
  });
});
