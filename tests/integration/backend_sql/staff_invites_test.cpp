// E-mail invitations and pending staff memberships: who may read the tokens and
// call the procedures, each refusal code, the cooldown and the send limit, and
// the owner membership that no request can delete.

#include <gmock/gmock.h>

#include "pg_fixture.hpp"

namespace gym::test {
namespace {

// Adds an active trainer to gym a_: someone on the staff who is neither owner nor admin, to show
// that working at the gym is not enough to manage invitations.
class StaffInvitesTest : public TwoGymsTest {
 protected:
  void SetUp() override {
    TwoGymsTest::SetUp();
    if (IsSkipped()) return;
    trainer_ = newUser("Tara Trainer");
    // The writes given to must end in "returning id", so that they too yield a value for it to
    // read.
    must(
        "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'trainer', "
        "'active') returning id",
        {a_.id, trainer_});
  }
  // The column order fixes how results are read: text() is the id, text(0, 1) the address, text(0,
  // 2) the role and text(0, 3) the token.
  PgResult invite(const std::string& user, const std::string& gym, const std::string& email, const std::string& role) {
    return as(user, "select id, email, role, token from public.create_gym_invite($1::uuid, $2, $3)",
              {gym, email, role});
  }
  // Reads the profile's copy of the address, which can differ from the account's own in
  // auth.users; a test below depends on that difference.
  std::string emailOf(const std::string& profile) {
    return must("select email from public.profiles where id = $1", {profile});
  }
  // Puts an invitation in the state it has after mails were sent some time ago, so that the tests
  // need not wait. The count replaces the stored one and is not added to it.
  void markSent(const std::string& inviteId, const std::string& ago = "0 minutes", int count = 1) {
    must(
        "update public.gym_invites set send_count = $2::int, last_sent_at = now() - $3::interval where id = $1 "
        "returning id",
        {inviteId, std::to_string(count), ago});
  }
  std::string trainer_;
};

TEST_F(StaffInvitesTest, CreateGymInviteStoresTheAddressTrimmedAndLowerCasedAndAnswersTheRow) {
  auto r = invite(a_.admin, a_.id, "  New.Person@Example.COM ", "practitioner");
  ASSERT_TRUE(r.ok()) << r;
  // Checked first, as the lines below read from row 0.
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.text(0, 1), "new.person@example.com");
  EXPECT_EQ(r.text(0, 2), "practitioner");
  EXPECT_GE(r.text(0, 3).size(), 32u);
  // Casting the boolean to text gives "true"; without the cast it would arrive as "t".
  EXPECT_EQ(must("select (invited_by = $2)::text from public.gym_invites where id = $1", {r.text(), a_.admin}), "true");

  // Inviting the same address again renews the open invitation instead of adding one.
  auto again = invite(a_.owner, a_.id, "new.person@example.com", "trainer");
  // The invitation was never marked as sent, so renewing it at once meets no cooldown.
  ASSERT_TRUE(again.ok()) << again;
  // The same id with the new role: the row is updated in place, so an id already handed out stays
  // valid.
  EXPECT_EQ(again.text(), r.text());
  EXPECT_EQ(again.text(0, 2), "trainer");
  EXPECT_EQ(must("select count(*) from public.gym_invites where gym_id = $1 and email = 'new.person@example.com'",
                 {a_.id}),
            "1");
}

TEST_F(StaffInvitesTest, CreateGymInviteRefusalsCarryTheirCodes) {
  // The other gym's practitioner becomes a pending trainer here, for the last case: an address
  // with a pending membership gets a code of its own, even when another role is offered.
  must(
      "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'trainer', "
      "'pending') returning id",
      {a_.id, b_.pract});
  struct Case {
    // 42501 goes with missing rights, 22023 with a bad argument and P0001 with a conflict with an
    // existing membership.
    const char* what;
    std::string user, gym, email, role, sqlstate, code;
  } cases[] = {
      {"a trainer", trainer_, a_.id, "x@example.com", "admin", "42501", "NOT_GYM_ADMIN"},
      {"a member", a_.client, a_.id, "x@example.com", "admin", "42501", "NOT_GYM_ADMIN"},
      {"the other gym's admin", b_.admin, a_.id, "x@example.com", "admin", "42501", "NOT_GYM_ADMIN"},
      {"no address", a_.admin, a_.id, "   ", "admin", "22023", "INVALID_EMAIL"},
      {"not an address", a_.admin, a_.id, "someone@", "admin", "22023", "INVALID_EMAIL"},
      {"the owner role", a_.admin, a_.id, "x@example.com", "owner", "22023", "INVALID_INVITE_ROLE"},
      {"an unknown role", a_.admin, a_.id, "x@example.com", "nutritionist", "22023", "INVALID_INVITE_ROLE"},
      {"an active member", a_.admin, a_.id, emailOf(a_.client), "trainer", "P0001", "ALREADY_GYM_MEMBER"},
      {"a member, address in capitals", a_.admin, a_.id, " " + emailOf(a_.pract) + " ", "client", "P0001",
       "ALREADY_GYM_MEMBER"},
      {"a pending staff member", a_.admin, a_.id, emailOf(b_.pract), "admin", "P0001", "PENDING_STAFF_INVITE"},
  };
  // Not const, because one case has its address changed in the loop.
  for (auto& c : cases) {
    // The seeded address is known only at run time, so it is put in capitals here. With the spaces
    // around it, it checks that trimming and lower-casing happen before members are looked up. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    if (std::string(c.what) == "a member, address in capitals")
      for (auto& ch : c.email) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto r = invite(c.user, c.gym, c.email, c.role);
    EXPECT_EQ(r.sqlstate, c.sqlstate) << c.what << ": " << r;
    EXPECT_EQ(r.message, c.code) << c.what;
  }
  // No refused call left an invitation behind for the address that most of the cases share.
  EXPECT_EQ(must("select count(*) from public.gym_invites where email = 'x@example.com'"), "0");
  EXPECT_EQ(asAnon("select public.create_gym_invite(gen_random_uuid(), 'x@example.com', 'admin')").sqlstate, "42501");
}

TEST_F(StaffInvitesTest, MembersAreMatchedByTheirAccountsConfirmedAddressNotTheProfileCopy) {
  // The account's own address, as opposed to the copy that emailOf reads.
  const auto account = [&](const std::string& id) { return must("select email from auth.users where id = $1", {id}); };
  const std::string forged = must("select gen_random_uuid()::text || '@forged.example'");
  // The profile's copy names an address the account does not have (written
  // behind the rules, as a stale or tampered copy would be).
  must("update public.profiles set email = $2 where id = $1 returning id", {a_.client, forged});
  // An active member whose account never confirmed its address.
  const std::string unconfirmed = must(
      "insert into auth.users (email, raw_user_meta_data) values (gen_random_uuid()::text || '@unconfirmed.example', "
      "'{}'::jsonb) returning id");
  must(
      "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'client', 'active') "
      "returning id",
      {a_.id, unconfirmed});
  struct Case {
    // Together the cases show that two things are needed for a match: the address must be the
    // account's and it must be confirmed. An address that fails either can still be invited.
    const char* what;
    std::string email, code;  // empty code: the invitation is made
  } cases[] = {
      {"the member's account address", account(a_.client), "ALREADY_GYM_MEMBER"},
      {"the address only the profile copy names", forged, ""},
      {"an address its account never confirmed", account(unconfirmed), ""},
  };
  for (const auto& c : cases) {
    auto r = invite(a_.admin, a_.id, c.email, "trainer");
    if (c.code.empty())
      EXPECT_TRUE(r.ok()) << c.what << ": " << r;
    else
      EXPECT_EQ(r.message, c.code) << c.what << ": " << r;
  }
}

TEST_F(StaffInvitesTest, CancellingAPendingMembershipNeverEndsAnotherAddressesInvitation) {
  const std::string victimAddress = must("select gen_random_uuid()::text || '@victim.example'");
  // An open invitation for an address that no account here has confirmed; it is the row that must
  // survive.
  ASSERT_TRUE(invite(a_.admin, a_.id, victimAddress, "trainer").ok());
  // A pending trainer whose profile copy names the victim's address.
  must(
      "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'trainer', 'pending') "
      "returning id",
      {a_.id, b_.pract});
  must("update public.profiles set email = $2 where id = $1 returning id", {b_.pract, victimAddress});
  // This cancellation also ends the invitation sent to the member's address. Which address that is
  // must come from the account: going by the profile's copy would delete somebody else's
  // invitation.
  ASSERT_TRUE(as(a_.admin, "select public.cancel_staff_invite($1::uuid, $2::uuid, 'trainer')", {a_.id, b_.pract}).ok());
  EXPECT_EQ(must("select count(*) from public.gym_memberships where gym_id = $1 and profile_id = $2 and status = "
                 "'pending'",
                 {a_.id, b_.pract}),
            "0");
  EXPECT_EQ(must("select count(*) from public.gym_invites where email = $1", {victimAddress}), "1");
}

// The values sit well to either side of the limits and do not fix them exactly: 1 minute is too
// soon and 10 are enough, 2 sends are allowed and 5 are too many.
TEST_F(StaffInvitesTest, AMailedInvitationWaitsForTheCooldownAndStopsAtTheSendLimit) {
  auto first = invite(a_.admin, a_.id, "cool@example.com", "trainer");
  ASSERT_TRUE(first.ok()) << first;
  // Renewals keep the row, so this id serves until the invitation expires.
  const std::string id = first.text();

  markSent(id, "1 minute");
  auto soon = invite(a_.admin, a_.id, "cool@example.com", "trainer");
  EXPECT_EQ(soon.message, "INVITE_SEND_COOLDOWN") << soon;

  markSent(id, "10 minutes", 2);
  auto later = invite(a_.admin, a_.id, "cool@example.com", "trainer");
  EXPECT_TRUE(later.ok()) << later;

  // The last mail is again 10 minutes old, which rules out the cooldown and leaves the count as
  // the reason.
  markSent(id, "10 minutes", 5);
  auto tooMany = invite(a_.admin, a_.id, "cool@example.com", "trainer");
  EXPECT_EQ(tooMany.message, "INVITE_SEND_LIMIT") << tooMany;

  // An expired invitation is replaced by a new one, with a new token.
  must("update public.gym_invites set expires_at = now() - interval '1 day' where id = $1 returning id", {id});
  auto fresh = invite(a_.admin, a_.id, "cool@example.com", "trainer");
  ASSERT_TRUE(fresh.ok()) << fresh;
  // The new row replaces one that had reached its send limit, so expiry also starts the count
  // afresh.
  EXPECT_NE(fresh.text(), id);
  // The expired row is gone and not kept beside the new one.
  EXPECT_EQ(must("select count(*) from public.gym_invites where email = 'cool@example.com'"), "1");
}

// Whoever holds a token could use the invitation, so even the gym's other staff must not see it.
TEST_F(StaffInvitesTest, OnlyOwnersAndAdminsOfTheGymReadInvitationTokens) {
  const std::string q = "select token from public.gym_invites where gym_id = $1";
  EXPECT_EQ(countAs(a_.owner, q, {a_.id}), 1);
  EXPECT_EQ(countAs(a_.admin, q, {a_.id}), 1);
  // These users get an empty result and no error, since the rows are filtered out for them.
  for (const auto& user : {trainer_, a_.pract, a_.client, b_.admin, b_.owner}) EXPECT_EQ(countAs(user, q, {a_.id}), 0);
  EXPECT_EQ(asAnon(q, {a_.id}).rows.size(), 0u);
  // Nobody writes the table directly, not even the gym's owner.
  auto write = as(a_.owner, "update public.gym_invites set role = 'client' where id = $1", {a_["gym_invites"]});
  // The forbidden update matches no row and reports no error, whereas the insert below fails with
  // 42501; each is checked in its own way.
  EXPECT_EQ(write.affected, 0) << write;
  auto insert = as(a_.owner,
                   "insert into public.gym_invites (gym_id, email, role) values ($1, 'x@example.com', 'admin')",
                   {a_.id});
  EXPECT_EQ(insert.sqlstate, "42501") << insert;
  EXPECT_EQ(must("select role from public.gym_invites where id = $1", {a_["gym_invites"]}), "admin");
  // The procedure that records a mail as sent is closed to the gym's owner as well.
  auto sent = as(a_.owner, "select public.record_gym_invite_sent($1::uuid)", {a_["gym_invites"]});
  EXPECT_EQ(sent.sqlstate, "42501") << sent;
}

TEST_F(StaffInvitesTest, CancelGymInviteDeletesAnOpenInvitationOfTheCallersGym) {
  const std::string id = a_["gym_invites"];
  // The refusals come first, while the invitation still exists, so that they cannot be mistaken
  // for INVITE_NOT_FOUND.
  for (const auto& user : {trainer_, a_.client, b_.admin}) {
    auto r = as(user, "select public.cancel_gym_invite($1::uuid)", {id});
    EXPECT_EQ(r.message, "NOT_GYM_ADMIN") << r;
  }
  ASSERT_TRUE(as(a_.admin, "select public.cancel_gym_invite($1::uuid)", {id}).ok());
  EXPECT_EQ(must("select count(*) from public.gym_invites where id = $1", {id}), "0");
  // Cancelling twice is reported as not found, unlike cancel_staff_invite, which accepts a repeat.
  auto gone = as(a_.admin, "select public.cancel_gym_invite($1::uuid)", {id});
  EXPECT_EQ(gone.sqlstate, "P0002");
  EXPECT_EQ(gone.message, "INVITE_NOT_FOUND");

  // An accepted invitation is written directly; it is no longer open, so cancelling it gets its
  // own code and not the one for a missing row.
  const std::string used = must(
      "insert into public.gym_invites (gym_id, email, role, accepted_at) values ($1, 'u@example.com', 'trainer', "
      "now()) returning id",
      {a_.id});
  EXPECT_EQ(as(a_.owner, "select public.cancel_gym_invite($1::uuid)", {used}).message, "INVITE_ALREADY_USED");
}

TEST_F(StaffInvitesTest, CancelStaffInviteDropsOnlyThePendingMembershipsOfThatRole) {
  const std::string person = newUser("Pending Person");
  // One person holds three roles in the gym, two pending and one active, so a cancellation that
  // ignored the role or the status would show in the final list.
  must(
      "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'trainer', 'pending'), "
      "($1, $2, 'admin', 'pending'), ($1, $2, 'practitioner', 'active') returning id",
      {a_.id, person});
  const std::string call = "select public.cancel_staff_invite($1::uuid, $2::uuid, $3)";
  EXPECT_EQ(as(trainer_, call, {a_.id, person, "trainer"}).message, "NOT_GYM_ADMIN");
  EXPECT_EQ(as(b_.owner, call, {a_.id, person, "trainer"}).message, "NOT_GYM_ADMIN");
  EXPECT_EQ(as(a_.admin, call, {a_.id, person, "owner"}).message, "INVALID_INVITE_ROLE");

  ASSERT_TRUE(as(a_.admin, call, {a_.id, person, "trainer"}).ok());
  ASSERT_TRUE(as(a_.admin, call, {a_.id, person, "trainer"}).ok()) << "a replay is harmless";
  // The call succeeds but drops nothing, as the practitioner membership is already active.
  ASSERT_TRUE(as(a_.admin, call, {a_.id, person, "practitioner"}).ok());
  // Ordered by role to give a stable text; of the three memberships just the pending trainer is
  // missing.
  EXPECT_EQ(must("select string_agg(role || ':' || status, ',' order by role) from public.gym_memberships "
                 "where gym_id = $1 and profile_id = $2",
                 {a_.id, person}),
            "admin:pending,practitioner:active");
}

TEST_F(StaffInvitesTest, AConfirmedAccountOfAnInvitedAddressGetsAPendingMembershipToAccept) {
  const std::string address = must("select gen_random_uuid()::text || '@joiner.example'");
  ASSERT_TRUE(invite(a_.owner, a_.id, address, "practitioner").ok());
  // Gym b_ invites the same address as a client. Such an invitation creates no pending membership,
  // and the list below would show it if it did.
  ASSERT_TRUE(invite(b_.owner, b_.id, address, "client").ok());  // members join elsewhere
  const std::string unconfirmed =
      must("insert into auth.users (email, raw_user_meta_data) values ($1, '{}'::jsonb) returning id", {address});
  // Anyone can sign up with an address they do not own, so nothing is granted before it is
  // confirmed.
  EXPECT_EQ(must("select count(*) from public.gym_memberships where profile_id = $1", {unconfirmed}), "0");

  // Confirming the address is the event that creates the membership; no procedure is called in
  // between.
  must("update auth.users set email_confirmed_at = now() where id = $1 returning id", {unconfirmed});
  EXPECT_EQ(must("select string_agg(gym_id::text || ' ' || role || ' ' || status, ',') from public.gym_memberships "
                 "where profile_id = $1",
                 {unconfirmed}),
            a_.id + " practitioner pending");

  // The invited person accepts for themselves, naming the gym and the role, since one person may
  // have several pending roles.
  auto accepted = as(unconfirmed, "select public.accept_staff_invite($1::uuid, 'practitioner')", {a_.id});
  ASSERT_TRUE(accepted.ok()) << accepted;
  EXPECT_EQ(must("select status from public.gym_memberships where profile_id = $1", {unconfirmed}), "active");
  // Acceptance marks the invitation as used and keeps the row, whereas cancelling deletes it.
  EXPECT_EQ(must("select (accepted_at is not null)::text from public.gym_invites where gym_id = $1 and email = $2",
                 {a_.id, address}),
            "true");
}

TEST_F(StaffInvitesTest, CancellingThePendingMembershipAlsoEndsItsEmailInvitation) {
  const std::string address = must("select gen_random_uuid()::text || '@joiner.example'");
  ASSERT_TRUE(invite(a_.admin, a_.id, address, "trainer").ok());
  // This account is confirmed from the moment it is inserted, so the membership has to come from
  // the insert and not from a later update.
  const std::string person = must(
      "insert into auth.users (email, raw_user_meta_data, email_confirmed_at) values ($1, '{}'::jsonb, now()) "
      "returning id",
      {address});
  ASSERT_TRUE(as(a_.admin, "select public.cancel_staff_invite($1::uuid, $2::uuid, 'trainer')", {a_.id, person}).ok());
  EXPECT_EQ(must("select count(*) from public.gym_memberships where profile_id = $1", {person}), "0");
  // Here the address is the account's own and confirmed, so the invitation goes with the
  // membership. Left open, it would still invite the person whose membership was just cancelled.
  EXPECT_EQ(must("select count(*) from public.gym_invites where email = $1", {address}), "0");
}

TEST_F(StaffInvitesTest, NoRequestDeletesTheOwnerMembershipButStaffCanBeRemoved) {
  const std::string ownerMembership = must("select id from public.gym_memberships where gym_id = $1 and role = 'owner'",
                                           {a_.id});
  // The owner is tried too: the rule protects the membership itself and does not depend on who
  // asks.
  for (const auto& user : {a_.admin, a_.owner}) {
    auto r = as(user, "delete from public.gym_memberships where id = $1", {ownerMembership});
    // The deletion raises an error instead of quietly matching no row, so the caller learns that
    // it was refused.
    EXPECT_EQ(r.sqlstate, "42501") << r;
  }
  EXPECT_EQ(must("select count(*) from public.gym_memberships where id = $1", {ownerMembership}), "1");

  auto removed = as(a_.admin, "delete from public.gym_memberships where gym_id = $1 and profile_id = $2",
                    {a_.id, trainer_});
  ASSERT_TRUE(removed.ok()) << removed;
  // A delete that matches no row also succeeds, so ok() alone would not show that the trainer was
  // removed.
  EXPECT_EQ(removed.affected, 1);
}

}  // namespace
}  // namespace gym::test
