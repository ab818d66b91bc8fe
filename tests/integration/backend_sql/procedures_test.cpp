// The backend procedures the application calls directly, the error codes its
// callers branch on, the delete behaviour the push relies on, the notification
// broadcast and the demo seed.

#include <gmock/gmock.h>
#include <sys/select.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "pg_fixture.hpp"

namespace gym::test {
namespace {

using ::testing::HasSubstr;

// Calls stored procedures and table constraints through real sessions and compares the SQLSTATE,
// message and resulting rows with what callers depend on. Tests built on a fixture run in its
// transaction: must() arranges and checks rows as the superuser, while as() and asAnon() make the
// call under test in a role, so a refused call is rolled back and the test goes on. Two plain TEST
// cases open their own sessions, because they need real commits, and delete what they committed.
// Steps within a test build on the rows left by earlier ones, so their order matters.
class ProceduresTest : public TwoGymsTest {};

TEST_F(BackendSqlTest, CreateGymMakesTheCallerItsOwnerWithAUniqueSlug) {
  // The account starts with no membership at all, which the count at the end of this test relies
  // on.
  const auto user = newUser("Founder");
  auto first = as(user, "select public.create_gym(p_name => $1, p_currency => 'EUR')", {"Gimnasio Ñandú Centro"});
  ASSERT_TRUE(first.ok()) << first;
  const auto gym = first.text();
  // The slug is the name in lower case with accents dropped and blanks turned into hyphens:
  // "Ñandú" becomes "nandu".
  EXPECT_EQ(must("select slug || ' ' || currency from public.gyms where id = $1", {gym}), "gimnasio-nandu-centro EUR");
  // must() reads as the superuser, so this shows what was stored; whether the founder may see the
  // gym is checked separately by countAs below.
  EXPECT_EQ(must("select role || ' ' || status from public.gym_memberships where gym_id = $1 and profile_id = $2",
                 {gym, user}),
            "owner active");
  // Reads as income categories over all default categories, so 5/10 means five of the ten are
  // income.
  EXPECT_EQ(must("select count(*) filter (where type = 'income') || '/' || count(*) from public.finance_categories "
                 "where gym_id = $1 and is_default",
                 {gym}),
            "5/10");
  EXPECT_EQ(countAs(user, "select 1 from public.gyms where id = $1", {gym}), 1);

  // The same name again gets a slug of its own; a requested slug that is taken is 23505.
  auto second = as(user, "select public.create_gym(p_name => $1)", {"Gimnasio Ñandú Centro"});
  ASSERT_TRUE(second.ok()) << second;
  // Only the difference is asserted, so the procedure stays free in how it picks the replacement
  // slug.
  EXPECT_NE(must("select slug from public.gyms where id = $1", {second.text()}), "gimnasio-nandu-centro");
  // A slug the caller names is not replaced by another one: the call fails with unique_violation,
  // and the message must mention the slug.
  auto taken = as(user, "select public.create_gym(p_name => 'Other', p_slug => 'gimnasio-nandu-centro')");
  EXPECT_EQ(taken.sqlstate, "23505") << taken;
  EXPECT_THAT(taken.message, HasSubstr("slug"));

  // Bad input is refused before anything is written.
  struct Bad {
    const char* sql;
    const char* state;
  };
  // 22023 is invalid_parameter_value. In turn: a name with one letter once blanks are trimmed, a
  // well-formed slug that is refused all the same, a slug with capitals and a blank, and a
  // currency in lower case.
  const Bad bad[] = {
      {"select public.create_gym(p_name => ' x ')", "22023"},
      {"select public.create_gym(p_name => 'Fine', p_slug => 'admin')", "22023"},
      {"select public.create_gym(p_name => 'Fine', p_slug => 'My Gym')", "22023"},
      {"select public.create_gym(p_name => 'Fine', p_currency => 'usd')", "22023"},
  };
  for (const auto& b : bad) {
    auto r = as(user, b.sql);
    EXPECT_EQ(r.sqlstate, b.state) << b.sql << " " << r;
  }
  EXPECT_EQ(asAnon("select public.create_gym(p_name => 'Anon gym')").sqlstate, "42501");
  // Two successful calls give two memberships; the taken slug and the four bad inputs must have
  // left none behind.
  EXPECT_EQ(must("select count(*) from public.gym_memberships where profile_id = $1", {user}), "2");
}

TEST_F(ProceduresTest, AcceptStaffInviteActivatesThePendingMembershipOnce) {
  const auto invitee = newUser("Invitee", "practitioner");
  // The pending row is written directly as the superuser and plays the part of the invitation.
  must(
      "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'practitioner', "
      "'pending')",
      {a_.id, invitee});
  auto accepted = as(invitee, "select public.accept_staff_invite(p_gym_id => $1, p_role => 'practitioner')", {a_.id});
  ASSERT_TRUE(accepted.ok()) << accepted;
  // The procedure answers the id of the membership, so the status is looked up by exactly that
  // row.
  EXPECT_EQ(must("select status from public.gym_memberships where id = $1", {accepted.text()}), "active");
  // Expects one notification each for the owner and the admin, with the accepted role in its data.
  EXPECT_EQ(must("select count(*) from public.notifications where type = 'staff_invite_accepted' and gym_id = $1 "
                 "and profile_id in ($2, $3) and data ->> 'role' = 'practitioner'",
                 {a_.id, a_.owner, a_.admin}),
            "2");
  // The gym is now readable for the new practitioner.
  EXPECT_EQ(countAs(invitee, "select 1 from public.gyms where id = $1", {a_.id}), 1);

  // A repeated acceptance must succeed with the same membership id. The notification count after
  // it has no filter on the recipient, so 2 shows both that nothing was sent twice and that nobody
  // else was told.
  auto again = as(invitee, "select public.accept_staff_invite(p_gym_id => $1, p_role => 'practitioner')", {a_.id});
  ASSERT_TRUE(again.ok()) << again;
  EXPECT_EQ(again.text(), accepted.text());
  EXPECT_EQ(must("select count(*) from public.notifications where type = 'staff_invite_accepted' and gym_id = $1",
                 {a_.id}),
            "2");

  // The invitation was for a practitioner. Asking for another role finds no matching row and gives
  // P0002, no_data_found, so an invitee cannot choose a higher role.
  auto gone = as(invitee, "select public.accept_staff_invite(p_gym_id => $1, p_role => 'admin')", {a_.id});
  EXPECT_EQ(gone.sqlstate, "P0002") << gone;
  // A member's pending request is no staff invitation.
  const auto member = newUser("Member", "client");
  must("insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'client', 'pending')",
       {a_.id, member});
  // A matching pending row does exist here, so it is the client role itself that is refused, with
  // 22023 instead of the P0002 of a missing invitation.
  EXPECT_EQ(as(member, "select public.accept_staff_invite($1, 'client')", {a_.id}).sqlstate, "22023");
}

TEST_F(ProceduresTest, TransferGymOwnershipHandsTheGymOver) {
  // Being an admin of the gym is not enough to hand it over, not even to oneself.
  auto notOwner = as(a_.admin, "select public.transfer_gym_ownership(p_gym_id => $1, p_new_owner_id => $2)",
                     {a_.id, a_.admin});
  EXPECT_EQ(notOwner.sqlstate, "42501") << notOwner;
  EXPECT_THAT(notOwner.message, HasSubstr("must be an active owner"));
  // None of these can take over: a practitioner, a member, an admin of another gym and the present
  // owner. P0001 is the general code of a raised exception, so the message is checked too.
  for (const auto* target : {&a_.pract, &a_.client, &b_.admin, &a_.owner}) {
    auto r = as(a_.owner, "select public.transfer_gym_ownership($1, $2)", {a_.id, *target});
    EXPECT_EQ(r.sqlstate, "P0001") << r;
    EXPECT_THAT(r.message, HasSubstr("before ownership"));
  }

  auto done = as(a_.owner, "select public.transfer_gym_ownership($1, $2)", {a_.id, a_.admin});
  ASSERT_TRUE(done.ok()) << done;
  // string_agg joins all memberships the new owner has in this gym. The bare "owner:active"
  // therefore also shows that no admin row was left beside it, which would read like
  // "admin:active,owner:active".
  EXPECT_EQ(must("select string_agg(role || ':' || status, ',') from public.gym_memberships where gym_id = $1 and "
                 "profile_id = $2",
                 {a_.id, a_.admin}),
            "owner:active");
  // The former owner is not demoted but loses the membership altogether, and with it the sight of
  // the gym's finances checked next.
  EXPECT_EQ(must("select count(*) from public.gym_memberships where gym_id = $1 and profile_id = $2",
                 {a_.id, a_.owner}),
            "0");
  EXPECT_EQ(countAs(a_.owner, "select 1 from public.gym_finances where gym_id = $1", {a_.id}), 0);
  EXPECT_EQ(countAs(a_.admin, "select 1 from public.gym_finances where gym_id = $1", {a_.id}), 1);
}

TEST_F(BackendSqlTest, NotificationPrefsAndLastSeenTouchOnlyTheCaller) {
  const auto user = newUser("Prefs");
  // The second account is never the caller; it shows that neither procedure reaches another
  // profile.
  const auto other = newUser("Other");
  auto merged = as(user, "select public.merge_notification_prefs(p_patch => '{\"email_marketing\": true}')");
  ASSERT_TRUE(merged.ok()) << merged;
  merged = as(user, "select public.merge_notification_prefs(p_patch => '{\"service_booked\": false}')");
  ASSERT_TRUE(merged.ok()) << merged;
  // Both keys must be there although each call sent only one, so the second patch was merged and
  // did not replace the first. Parsing both sides makes key order and spacing irrelevant.
  EXPECT_EQ(nlohmann::json::parse(merged.text()),
            nlohmann::json::parse(R"({"email_marketing":true,"service_booked":false})"));
  EXPECT_EQ(must("select notification_prefs::text from public.profiles where id = $1", {other}), "{}");
  // An array, a string, an object with a number as value, and SQL null. The first three are valid
  // JSON and pass the cast, so the 22023 comes from the procedure and not from the parser.
  for (const char* bad : {"'[]'", "'\"x\"'", "'{\"a\": 1}'", "null"}) {
    auto r = as(user, std::string("select public.merge_notification_prefs(") + bad + "::jsonb)");
    EXPECT_EQ(r.sqlstate, "22023") << bad << " " << r;
  }

  EXPECT_TRUE(as(user, "select public.touch_last_seen()").ok());
  EXPECT_EQ(must("select last_seen_at is not null from public.profiles where id = $1", {user}), "t");
  EXPECT_EQ(must("select last_seen_at is null from public.profiles where id = $1", {other}), "t");
  EXPECT_EQ(asAnon("select public.touch_last_seen()").sqlstate, "42501");
}

TEST_F(ProceduresTest, DeleteAccountRefusesTheOnlyOwnerAndRemovesEveryoneElse) {
  // The gym would be left without an owner, so the call is refused and the account must still
  // exist afterwards.
  auto sole = as(a_.owner, "select public.delete_account()");
  EXPECT_EQ(sole.sqlstate, "P0001") << sole;
  EXPECT_THAT(sole.message, HasSubstr("transfer or close"));
  EXPECT_EQ(must("select count(*) from auth.users where id = $1", {a_.owner}), "1");

  auto gone = as(a_.pract, "select public.delete_account()");
  ASSERT_TRUE(gone.ok()) << gone;
  // The account, its profile and its memberships have to go together, while the patient record
  // belongs to the gym and is kept.
  EXPECT_EQ(must("select count(*) from auth.users where id = $1", {a_.pract}), "0");
  EXPECT_EQ(must("select count(*) from public.profiles where id = $1", {a_.pract}), "0");
  EXPECT_EQ(must("select count(*) from public.gym_memberships where profile_id = $1", {a_.pract}), "0");
  // The gym's own records stay.
  EXPECT_EQ(must("select count(*) from public.gym_service_patients where id = $1", {a_["gym_service_patients"]}), "1");

  // Once a second owner exists, the first may leave.
  must("update public.gym_memberships set role = 'owner' where gym_id = $1 and profile_id = $2", {a_.id, a_.admin});
  // The same call by the same user failed at the top of this test; the only relevant change is
  // that the admin now is an owner as well.
  EXPECT_TRUE(as(a_.owner, "select public.delete_account()").ok());
}

TEST_F(ProceduresTest, OverlappingAppointmentsFailWith23P01) {
  const std::string svc = a_["gym_services"];
  // Times are offsets from the full hour two days ahead. now() stands still within a transaction,
  // so every case has the same base: run at 14:20, "30 minutes" to "90 minutes" means 14:30 to
  // 15:30, which cuts into the existing 14:00 to 15:00. attempt() keeps the transaction usable
  // after a violation.
  const auto appt = [&](const std::string& practitioner, const std::string& from, const std::string& to,
                        const std::string& status) {
    return attempt(
        "insert into public.gym_service_appointments (gym_id, service_id, practitioner_id, starts_at, ends_at, status) "
        "values ($1, $2, $3, date_trunc('hour', now()) + interval '2 days' + $4::interval, "
        "date_trunc('hour', now()) + interval '2 days' + $5::interval, $6)",
        {a_.id, svc, practitioner, from, to, status});
  };
  // pract already has an appointment from +0 to +1 hour.
  struct Case {
    const char* from;
    const char* to;
    const char* status;
    bool pract2;
    const char* expected;
  };
  // 23P01 is exclusion_violation. The second case, 13:30 to 14:15 in the same example, overlaps by
  // a quarter of an hour; the third starts exactly at 15:00 and is accepted. An empty code stands
  // for success, as in PgResult.
  const Case cases[] = {
      {"30 minutes", "90 minutes", "scheduled", false, "23P01"},
      {"-30 minutes", "15 minutes", "scheduled", false, "23P01"},
      {"1 hour", "2 hours", "scheduled", false, ""},  // touching ends do not overlap
      {"-1 hour", "0 minutes", "scheduled", false, ""},
      {"15 minutes", "45 minutes", "cancelled", false, ""},      // a cancelled appointment blocks nothing
      {"15 minutes", "45 minutes", "scheduled", true, "23P01"},  // pract2 is busy at the same time
  };
  for (const auto& c : cases) {
    auto r = appt(c.pract2 ? a_.pract2 : a_.pract, c.from, c.to, c.status);
    EXPECT_EQ(r.sqlstate, c.expected) << c.from << ".." << c.to << " " << c.status << " " << r;
  }
}

TEST_F(ProceduresTest, ParentDeletesNeverFailOnTheirChildren) {
  // pack and seat carry the payment of the transaction that is deleted below
  must("update public.gym_service_packs set finance_id = $1 where id = $2",
       {a_["gym_finances"], a_["gym_service_packs"]});
  // Without these links the finance_id checks at the end would pass even if deleting the
  // transaction cleared nothing.
  must("update public.gym_service_attendees set finance_id = $1 where id = $2",
       {a_["gym_finances"], a_["gym_service_attendees"]});
  struct Case {
    const char* table;
    const char* key;
  };
  // The order is part of the test. The class instance is deleted after its template and must still
  // be there to be counted, so the template's delete cannot have taken it along.
  const Case deletes[] = {
      {"routines", "routines"},                        // days, exercises and sets go with it
      {"gym_class_templates", "gym_class_templates"},  // its classes stay as one-offs
      {"gym_class_instances", "gym_class_instances"},  // bookings go with it
      {"gym_finances", "gym_finances"},                // seats, packs and the payment ledger lose the link
      {"gym_service_practitioners", "gym_service_practitioners"},
      {"gym_memberships", "gym_memberships"},
  };
  for (const auto& d : deletes) {
    auto r = as(a_.admin, std::string("delete from public.") + d.table + " where id = $1", {a_[d.key]});
    EXPECT_TRUE(r.ok()) << d.table << " " << r;
    // A delete whose row is hidden by row-level security succeeds with zero rows, so ok() alone
    // would not prove that the admin removed anything.
    EXPECT_EQ(r.affected, 1) << d.table;
  }
  // The sum is 0 only if all four counts are, so one surviving child is enough to fail.
  EXPECT_EQ(must("select (select count(*) from public.routine_days where id = $1) + (select count(*) from "
                 "public.exercises where id = $2) "
                 "+ (select count(*) from public.exercise_sets where id = $3) + (select count(*) from "
                 "public.gym_class_bookings where id = $4)",
                 {a_["routine_days"], a_["exercises"], a_["exercise_sets"], a_["gym_class_bookings"]}),
            "0");
  // A missing row makes its subquery null and the whole expression null instead of true. "t"
  // therefore proves that the three rows survived as well as that their link was cleared.
  EXPECT_EQ(must("select (select finance_id is null from public.gym_service_packs where id = $1) "
                 "and (select finance_id is null from public.gym_service_attendees where id = $2) "
                 "and (select finance_id is null from public.gym_service_payments where id = $3)",
                 {a_["gym_service_packs"], a_["gym_service_attendees"], a_["gym_service_payments"]}),
            "t");
}

// The broadcast leaves only with a committed transaction, so this test commits its
// own rows on separate connections and removes them again.
TEST(NotificationBroadcast, AnInsertedNotificationReachesTheUsersChannel) {
  const auto url = testDbUrl();
  if (!url) {
    const char* ci = std::getenv("CI");
    // In CI a missing database must fail the run, since a skipped test could pass unnoticed; on a
    // developer's machine it is merely skipped.
    if (ci && std::string(ci) == "true") FAIL() << "GYM_TEST_DB_URL is not set";
    GTEST_SKIP() << "GYM_TEST_DB_URL is not set";
  }
  // The writer opens no transaction, so each of its statements commits by itself and its
  // notification is sent at once.
  PgSession writer(*url), listener(*url);
  ASSERT_TRUE(writer.connected() && listener.connected()) << writer.error();
  auto user = writer.exec(
      "insert into auth.users (email) values (gen_random_uuid()::text || '@broadcast.invalid') returning id");
  ASSERT_TRUE(user.ok()) << user;
  const auto uid = user.text();
  // Must come before the insert: PostgreSQL delivers only notifications sent after a session began
  // to listen.
  ASSERT_TRUE(listener.exec("listen standin_broadcast").ok());
  auto note = writer.exec(
      "insert into public.notifications (profile_id, type, data) values ($1, 'class_capacity_full', "
      "'{\"className\": \"Yoga\"}') returning id",
      {uid});
  ASSERT_TRUE(note.ok()) << note;

  std::optional<nlohmann::json> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    // Waits at most 200 ms at a time, so the deadline is looked at again even when nothing
    // arrives. The descriptor set and the timeout are rebuilt on each pass because select() may
    // change them.
    const int sock = PQsocket(listener.raw());
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(sock, &fds);
    timeval tv{0, 200000};
    select(sock + 1, &fds, nullptr, nullptr, &tv);
    // PQnotifies() only hands out what libpq has already read, so the socket has to be emptied
    // into its buffer first.
    PQconsumeInput(listener.raw());
    while (PGnotify* n = PQnotifies(listener.raw())) {
      // Other activity may use the same channel, so text that is not JSON is tolerated (parsing
      // without exceptions gives a value that is no object) and only this user's topic counts.
      auto msg = nlohmann::json::parse(n->extra, nullptr, false);
      if (msg.is_object() && msg.value("topic", "") == "user:" + uid) seen = msg;
      PQfreemem(n);
    }
  }
  // Runs before the assertion, because a failing ASSERT leaves the test at once and the committed
  // account would remain.
  writer.exec("delete from auth.users where id = $1", {uid});
  ASSERT_TRUE(seen.has_value()) << "no broadcast for user:" << uid;
  EXPECT_EQ((*seen)["event"], "notification");
  EXPECT_EQ((*seen)["private"], true);
  const auto& payload = (*seen)["payload"];
  EXPECT_EQ(payload["type"], "class_capacity_full");
  // The data must arrive as a nested JSON object, not as a string holding JSON.
  EXPECT_EQ(payload["data"], nlohmann::json::parse(R"({"className":"Yoga"})"));
  EXPECT_EQ(payload["id"], note.text());
  EXPECT_TRUE(payload["created_at"].is_string());
}

TEST_F(BackendSqlTest, ANotificationTooLargeToBroadcastIsStillStored) {
  const auto user = newUser("Big inbox");
  // NOTIFY takes payloads of less than 8000 bytes in the default configuration, and the 9000
  // letters alone exceed that. The insert has to succeed regardless, since the stored row matters
  // more than the live message.
  auto big = attempt(
      "insert into public.notifications (profile_id, type, data) "
      "values ($1, 'finance_weekly_summary', jsonb_build_object('gymName', repeat('x', 9000))) returning id",
      {user});
  ASSERT_TRUE(big.ok()) << big;
  EXPECT_EQ(must("select count(*) from public.notifications where id = $1", {big.text()}), "1");
}

TEST_F(BackendSqlTest, DemoSeedBuildsALivelyGymOnceAndItsOwnerSeesIt) {
  std::ifstream file(std::string(GYM_SOURCE_DIR) + "/backend/seed/demo.sql");
  ASSERT_TRUE(file) << "backend/seed/demo.sql";
  std::stringstream text;
  text << file.rdbuf();
  const auto owner = newUser("Demo Owner", "trainer");
  std::string script = text.str();
  // This is psql's syntax for a quoted variable, which the server does not understand, so the id
  // is put in as a literal. Only the first occurrence is replaced.
  const std::string var = ":'owner_id'";
  const auto at = script.find(var);
  ASSERT_NE(at, std::string::npos);
  script.replace(at, var.size(), "'" + owner + "'");
  for (int run = 0; run < 2; ++run) {
    auto r = db_->execScript(script);
    ASSERT_TRUE(r.ok()) << "run " << run << ": " << r;
  }
  const auto gym = must("select gym_id from public.gym_memberships where profile_id = $1 and role = 'owner'", {owner});
  ASSERT_FALSE(gym.empty());
  // If the second run had built another gym, the owner would have two memberships here.
  EXPECT_EQ(must("select count(*) from public.gym_memberships where profile_id = $1", {owner}), "1")
      << "a second run adds nothing";
  const struct {
    const char* what;
    const char* sql;
  } lively[] = {
      {"members", "select 1 from public.gym_memberships where gym_id = $1 and role = 'client'"},
      {"member profiles",
       "select 1 from public.profiles p join public.gym_memberships m on m.profile_id = p.id where m.gym_id = $1"},
      {"dues plans", "select 1 from public.gym_member_billing where gym_id = $1"},
      {"categories", "select 1 from public.finance_categories where gym_id = $1"},
      {"transactions", "select 1 from public.gym_finances where gym_id = $1"},
      {"class series", "select 1 from public.gym_class_templates where gym_id = $1"},
      {"routine sets",
       "select 1 from public.exercise_sets s join public.exercises e on e.id = s.exercise_id "
       "join public.routine_days d on d.id = e.routine_day_id join public.routines r on r.id = d.routine_id where "
       "r.gym_id = $1"},
      {"services", "select 1 from public.gym_services where gym_id = $1"},
      {"practitioner", "select 1 from public.gym_service_practitioners where gym_id = $1"},
      {"appointments", "select 1 from public.gym_service_appointments where gym_id = $1"},
  };
  // Counted as the owner and not as the superuser, so a table that is filled but hidden from the
  // owner fails as well.
  for (const auto& l : lively) EXPECT_GT(countAs(owner, l.sql, {gym}), 0) << l.what;
}

}  // namespace
}  // namespace gym::test

namespace gym::test {
namespace {

// Two gyms of the same name created at the same moment: the second one's slug
// check cannot see the first, still uncommitted, gym; it must draw another slug
// rather than fail with the unique violation.
TEST(CreateGymRace, SimultaneousGymsOfOneNameBothGetASlug) {
  auto url = testDbUrl();
  if (!url) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true")
      FAIL() << "GYM_TEST_DB_URL is not set (start the backend with scripts/backend-up)";
    GTEST_SKIP() << "GYM_TEST_DB_URL is not set";
  }
  // Two sessions race and the third looks on, because a session blocked on a lock cannot report on
  // itself.
  PgSession a(*url), b(*url), watch(*url);
  ASSERT_TRUE(a.connected() && b.connected() && watch.connected());
  // The clock reading keeps the name different from one run to the next, which matters as A's gym
  // is really committed.
  const std::string name = "Race Gym " + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // Leaves the transaction open on purpose. The account is inserted before the role changes, while
  // the session still has its own rights; the role and the claims are local and end with the
  // transaction.
  auto signIn = [](PgSession& s, const std::string& who) {
    EXPECT_TRUE(s.exec("begin").ok());
    auto user = s.exec(
        "insert into auth.users (email, raw_user_meta_data, email_confirmed_at) "
        "values (gen_random_uuid()::text || '@test.invalid', $1::jsonb, now()) returning id",
        {nlohmann::json{{"full_name", who}, {"role", "trainer"}}.dump()});
    EXPECT_TRUE(user.ok()) << user;
    const auto id = user.text();
    const nlohmann::json claims = {{"sub", id}, {"role", "authenticated"}, {"aud", "authenticated"}};
    EXPECT_TRUE(s.exec("set local role authenticated").ok());
    EXPECT_TRUE(
        s.exec("select set_config('request.jwt.claims', $1, true), set_config('request.jwt.claim.sub', $2, true)",
               {claims.dump(), id})
            .ok());
    return id;
  };
  const auto userA = signIn(a, "First");
  signIn(b, "Second");
  // Has to be asked now: once B's query is under way the connection takes no other command.
  const auto bPid = b.exec("select pg_backend_pid()::text").text();
  auto first = a.exec("select public.create_gym(p_name => $1)", {name});
  ASSERT_TRUE(first.ok()) << first;

  // B's insert waits on A's uncommitted slug; A commits while B waits.
  const std::string nameLiteral = "'" + name + "'";
  // Sends without waiting for the answer, so this thread is free to commit A. The name holds only
  // letters, blanks and digits, so it can stand in the statement as a plain literal.
  ASSERT_EQ(PQsendQuery(b.raw(), ("select public.create_gym(p_name => " + nameLiteral + ")").c_str()), 1);
  bool waiting = false;
  // Up to 200 looks 50 ms apart, about ten seconds, until the server reports B as waiting for a
  // lock.
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = watch.exec("select 1 from pg_stat_activity where pid = $1::int and wait_event_type = 'Lock'", {bPid})
                  .rows.size() == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Does not stop the test, so that A still commits, B is released and the clean-up below is
  // reached.
  EXPECT_TRUE(waiting) << "the second gym never waited on the first";
  ASSERT_TRUE(a.exec("commit").ok());
  std::string state, slugB;
  // libpq accepts no further command until PQgetResult() has returned null, so the loop must run
  // to its end before the rollback. Each result is freed by hand.
  while (PGresult* r = PQgetResult(b.raw())) {
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      // An error without an SQLSTATE, such as a lost connection, is recorded as "?" so that it is
      // not mistaken for success.
      state = s ? s : "?";
    }
    PQclear(r);
  }
  EXPECT_EQ(state, "") << "the second gym of the same name failed";
  b.exec("rollback");

  // Clean up what A committed.
  a.exec("delete from public.gyms where id = $1", {first.text()});
  a.exec("delete from auth.users where id = $1", {userA});
}

}  // namespace
}  // namespace gym::test
