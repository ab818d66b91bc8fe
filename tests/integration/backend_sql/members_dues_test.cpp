// Membership requests and the dues-payment procedures replayed from the desk's
// offline queue: who may call them, idempotency on the key, and the paid-through
// arithmetic the desk mirrors.

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "pg_fixture.hpp"

namespace gym::test {
namespace {

class MembersDuesTest : public TwoGymsTest {
 protected:
  std::string membershipCategory(const TwoGymsTest::Gym& g) {
    return must("select id from public.finance_categories where gym_id = $1 and name = 'membership'", {g.id});
  }
  // A monthly plan of 30 from 2024-01-31 for the gym's member, as the push would leave it.
  std::string plan(const TwoGymsTest::Gym& g, const std::string& status = "active") {
    return must(
        "insert into public.gym_member_billing (gym_id, profile_id, amount, currency, period, cycle_start, status) "
        "values ($1, $2, 30, 'EUR', 'monthly', '2024-01-31', $3) returning id",
        {g.id, g.client, status});
  }
  PgResult pay(const std::string& user, const std::string& billing, const std::string& category, const std::string& key,
               const std::string& amount = "30") {
    return as(user,
              "select public.register_dues_payment(p_billing_id => $1::uuid, p_amount => $2::numeric, "
              "p_category_id => $3::uuid, p_paid_on => '2024-02-01'::date, p_idempotency_key => $4::uuid)",
              {billing, amount, category, key});
  }
  std::string newKey() { return must("select gen_random_uuid()"); }
  std::string paidThrough(const std::string& billing) {
    return must("select coalesce(paid_through::text, 'null') from public.gym_member_billing where id = $1", {billing});
  }
  std::string payments(const std::string& key) {
    return must("select count(*) from public.gym_finances where id = $1", {key});
  }
};

TEST_F(MembersDuesTest, RegisterDuesPaymentRecordsOneIncomeAndAdvancesThePlanOnce) {
  const auto billing = plan(a_);
  const auto cat = membershipCategory(a_);
  const auto key = newKey();

  auto first = pay(a_.admin, billing, cat, key);
  ASSERT_TRUE(first.ok()) << first;
  EXPECT_EQ(first.text(), key);
  EXPECT_EQ(must("select amount || ' ' || currency || ' ' || source || ' ' || transaction_date || ' ' || "
                 "(client_id = $2) || ' ' || (recorded_by = $3) from public.gym_finances where id = $1",
                 {key, a_.client, a_.admin}),
            "30.00 EUR dues 2024-02-01 true true");
  EXPECT_EQ(paidThrough(billing), "2024-02-29");

  // The queue replays the same call: no second payment, no second advance.
  auto replay = pay(a_.admin, billing, cat, key);
  ASSERT_TRUE(replay.ok()) << replay;
  EXPECT_EQ(replay.text(), key);
  EXPECT_EQ(payments(key), "1");
  EXPECT_EQ(must("select count(*) from public.gym_finances where gym_id = $1 and source = 'dues'", {a_.id}), "1");
  EXPECT_EQ(paidThrough(billing), "2024-02-29");

  // A second payment follows the anchored schedule (the month end comes back).
  auto second = pay(a_.owner, billing, cat, newKey());
  ASSERT_TRUE(second.ok()) << second;
  EXPECT_EQ(paidThrough(billing), "2024-03-31");
}

TEST_F(MembersDuesTest, OnlyTheOwnerOrAnAdminOfThePlansGymMayRegisterAPayment) {
  const auto billing = plan(a_);
  const auto cat = membershipCategory(a_);
  for (const auto& user : {b_.admin, b_.owner, a_.pract, a_.client}) {
    const auto key = newKey();
    auto r = pay(user, billing, cat, key);
    EXPECT_EQ(r.sqlstate, "42501") << r;
    EXPECT_EQ(payments(key), "0");
  }
  EXPECT_EQ(paidThrough(billing), "null");
  EXPECT_EQ(asAnon("select public.register_dues_payment(gen_random_uuid(), 1, gen_random_uuid(), current_date, "
                   "gen_random_uuid())")
                .sqlstate,
            "42501");

  // Nor can a key already used in another gym be taken over.
  const auto bKey = newKey();
  ASSERT_TRUE(pay(b_.admin, plan(b_), membershipCategory(b_), bKey).ok());
  EXPECT_EQ(pay(a_.admin, billing, cat, bKey).sqlstate, "42501");
  EXPECT_EQ(paidThrough(billing), "null");
}

TEST_F(MembersDuesTest, RegisterDuesPaymentRefusalsWriteNothing) {
  const auto billing = plan(a_);
  const auto paused = must(
      "insert into public.gym_member_billing (gym_id, profile_id, amount, cycle_start, status) "
      "values ($1, $2, 10, '2024-01-01', 'paused') returning id",
      {a_.id, a_.admin});
  const auto cat = membershipCategory(a_);
  const auto expense = must("select id from public.finance_categories where gym_id = $1 and name = 'rent'", {a_.id});
  struct Case {
    const char* name;
    std::string billing, category, amount, state, message;
  };
  const Case cases[] = {
      {"plan not pushed yet", newKey(), cat, "30", "P0002", "dues_plan_missing"},
      {"paused plan", paused, cat, "30", "P0001", "dues_plan_paused"},
      {"expense category", billing, expense, "30", "22023", "invalid_category"},
      {"another gym's category", billing, membershipCategory(b_), "30", "22023", "invalid_category"},
      {"zero amount", billing, cat, "0", "22023", "invalid_amount"},
      {"negative amount", billing, cat, "-5", "22023", "invalid_amount"},
  };
  for (const auto& c : cases) {
    const auto key = newKey();
    auto r = pay(a_.owner, c.billing, c.category, key, c.amount);
    EXPECT_EQ(r.sqlstate, c.state) << c.name << " " << r;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(payments(key), "0") << c.name;
  }
  EXPECT_EQ(paidThrough(billing), "null");
}

TEST_F(MembersDuesTest, APaymentQueuedBeforeItsPlanSucceedsOnceThePlanIsPushed) {
  const auto billing = newKey();
  const auto cat = membershipCategory(a_);
  const auto key = newKey();
  EXPECT_EQ(pay(a_.owner, billing, cat, key).sqlstate, "P0002");
  // The push of the new plan, as the owner through the row rules.
  auto pushed = as(
      a_.owner,
      "insert into public.gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start, status) "
      "values ($1, $2, $3, 30, 'EUR', 'monthly', '2024-01-31', 'active')",
      {billing, a_.id, a_.client});
  ASSERT_TRUE(pushed.ok()) << pushed;
  ASSERT_TRUE(pay(a_.owner, billing, cat, key).ok());
  EXPECT_EQ(paidThrough(billing), "2024-02-29");
}

TEST_F(MembersDuesTest, CreateDuesPlanWithFirstPaymentIsIdempotentAndKeepsThePushedPlanInStep) {
  const auto billing = newKey();
  const auto key = newKey();
  const auto cat = membershipCategory(a_);
  const std::string call =
      "select public.create_dues_plan_with_first_payment(p_billing_id => $1::uuid, p_gym_id => $2::uuid, "
      "p_profile_id => $3::uuid, p_amount => 25, p_currency => 'EUR', p_period => 'quarterly', "
      "p_cycle_start => '2023-11-30', p_category_id => $4::uuid, p_idempotency_key => $5::uuid)";

  EXPECT_EQ(as(b_.admin, call, {billing, a_.id, a_.client, cat, key}).sqlstate, "42501");
  EXPECT_EQ(as(b_.admin, call, {billing, b_.id, a_.client, membershipCategory(b_), key}).sqlstate, "22023")
      << "a member of another gym";

  for (int i = 0; i < 2; ++i) {
    auto r = as(a_.admin, call, {billing, a_.id, a_.client, cat, key});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.text(), key);
  }
  EXPECT_EQ(payments(key), "1");
  EXPECT_EQ(must("select transaction_date || ' ' || amount || ' ' || source from public.gym_finances where id = $1",
                 {key}),
            "2023-11-30 25.00 dues");
  EXPECT_EQ(paidThrough(billing), "2024-02-29");

  // The desk's push of the same plan does not carry paid_through and leaves it alone.
  auto pushed = as(
      a_.admin,
      "insert into public.gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start, status) "
      "values ($1, $2, $3, 25, 'EUR', 'quarterly', '2023-11-30', 'active') "
      "on conflict (id) do update set amount = excluded.amount, status = excluded.status",
      {billing, a_.id, a_.client});
  ASSERT_TRUE(pushed.ok()) << pushed;
  EXPECT_EQ(paidThrough(billing), "2024-02-29");

  // A plan that already exists (set up again on the desk) advances from its own paid-through.
  const auto again = newKey();
  ASSERT_TRUE(as(a_.admin, call, {billing, a_.id, a_.client, cat, again}).ok());
  EXPECT_EQ(paidThrough(billing), "2024-05-30");
  // Another member's id with this plan's id is refused.
  EXPECT_EQ(as(a_.admin, call, {billing, a_.id, a_.admin, cat, newKey()}).sqlstate, "42501");
}

// A queued payment's row reaching the backend as a plain row (edited or pushed
// before the call replayed) must not pass for the applied payment, whatever
// source the row claims.
TEST_F(MembersDuesTest, APlainRowUnderTheKeyDoesNotCountAsTheAppliedPayment) {
  for (const std::string source : {"manual", "dues"}) {
    SCOPED_TRACE(source);
    const auto billing = plan(a_);
    const auto cat = membershipCategory(a_);
    const auto key = newKey();
    auto pushed = as(a_.admin,
                     "insert into public.gym_finances (id, gym_id, category_id, amount, currency, description, "
                     "client_id, recorded_by, transaction_date, source) values ($1, $2, $3, 45, 'EUR', 'edited', $4, "
                     "$5, '2024-02-03', $6)",
                     {key, a_.id, cat, a_.client, a_.admin, source});
    ASSERT_TRUE(pushed.ok()) << pushed;

    ASSERT_TRUE(pay(a_.admin, billing, cat, key).ok());
    EXPECT_EQ(paidThrough(billing), "2024-02-29");
    EXPECT_EQ(payments(key), "1");
    EXPECT_EQ(must("select amount || ' ' || source || ' ' || transaction_date || ' ' || description from "
                   "public.gym_finances where id = $1",
                   {key}),
              "30.00 dues 2024-02-01 edited");
    // From now on the key is applied: a replay advances nothing.
    ASSERT_TRUE(pay(a_.admin, billing, cat, key).ok());
    EXPECT_EQ(paidThrough(billing), "2024-02-29");
  }
}

// The same for the first payment of a new plan: a row pushed under its key
// before the call is not the payment; the call records it once.
TEST_F(MembersDuesTest, APlainRowUnderTheFirstPaymentsKeyDoesNotCountAsApplied) {
  const auto cat = membershipCategory(a_);
  const auto billing = newKey();
  const auto key = newKey();
  auto pushed = as(a_.admin,
                   "insert into public.gym_finances (id, gym_id, category_id, amount, currency, description, "
                   "client_id, recorded_by, transaction_date, source) values ($1, $2, $3, 45, 'EUR', 'edited', $4, "
                   "$5, '2024-02-03', 'manual')",
                   {key, a_.id, cat, a_.client, a_.admin});
  ASSERT_TRUE(pushed.ok()) << pushed;
  const std::string call =
      "select public.create_dues_plan_with_first_payment(p_billing_id => $1::uuid, p_gym_id => $2::uuid, "
      "p_profile_id => $3::uuid, p_amount => 30, p_currency => 'EUR', p_period => 'monthly', "
      "p_cycle_start => '2024-02-01', p_category_id => $4::uuid, p_idempotency_key => $5::uuid)";
  for (int replay = 0; replay < 2; ++replay) {
    SCOPED_TRACE(replay ? "replayed" : "first call");
    auto r = as(a_.admin, call, {billing, a_.id, a_.client, cat, key});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(paidThrough(billing), "2024-03-01");
    EXPECT_EQ(payments(key), "1");
    EXPECT_EQ(must("select amount || ' ' || source || ' ' || transaction_date from public.gym_finances where id = $1",
                   {key}),
              "30.00 dues 2024-02-01");
  }
}

// Once applied, a payment stays applied even when its transaction is deleted
// afterwards: a late replay of the same call records nothing again.
TEST_F(MembersDuesTest, AReplayAfterTheTransactionWasDeletedRecordsNothing) {
  const auto billing = plan(a_);
  const auto cat = membershipCategory(a_);
  const auto key = newKey();
  ASSERT_TRUE(pay(a_.admin, billing, cat, key).ok());
  ASSERT_TRUE(as(a_.admin, "delete from public.gym_finances where id = $1", {key}).ok());
  ASSERT_TRUE(pay(a_.admin, billing, cat, key).ok());
  EXPECT_EQ(payments(key), "0");
  EXPECT_EQ(paidThrough(billing), "2024-02-29");
  // The applied keys are the procedures' own: no request role reads or writes them.
  EXPECT_EQ(as(a_.admin, "select count(*) from public.dues_payment_keys").sqlstate, "42501");
  EXPECT_EQ(as(a_.admin, "delete from public.dues_payment_keys").sqlstate, "42501");
}

// The first payment's call replayed after the desk pushed its plan as a row and
// then an acknowledged edit of it: the plan keeps the edited terms, the payment
// is recorded and advances the plan on those terms.
TEST_F(MembersDuesTest, ALateFirstPaymentCallNeverWritesOlderTermsOverThePlan) {
  const auto billing = newKey();
  const auto key = newKey();
  const auto cat = membershipCategory(a_);
  const std::string push =
      "insert into public.gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start, status) "
      "values ($1, $2, $3, $4::numeric, $5, $6, $7::date, 'active') on conflict (id) do update set amount = "
      "excluded.amount, currency = excluded.currency, period = excluded.period, cycle_start = excluded.cycle_start, "
      "status = excluded.status";
  ASSERT_TRUE(as(a_.admin, push, {billing, a_.id, a_.client, "25", "EUR", "quarterly", "2023-11-30"}).ok());
  ASSERT_TRUE(as(a_.admin, push, {billing, a_.id, a_.client, "40", "USD", "monthly", "2024-01-31"}).ok());

  auto r = as(a_.admin,
              "select public.create_dues_plan_with_first_payment(p_billing_id => $1::uuid, p_gym_id => $2::uuid, "
              "p_profile_id => $3::uuid, p_amount => 25, p_currency => 'EUR', p_period => 'quarterly', "
              "p_cycle_start => '2023-11-30', p_category_id => $4::uuid, p_idempotency_key => $5::uuid)",
              {billing, a_.id, a_.client, cat, key});
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(must("select amount || ' ' || currency || ' ' || period || ' ' || cycle_start || ' ' || paid_through "
                 "from public.gym_member_billing where id = $1",
                 {billing}),
            "40.00 USD monthly 2024-01-31 2024-02-29");
  EXPECT_EQ(must("select amount || ' ' || source from public.gym_finances where id = $1", {key}), "25.00 dues");
}

// The schedule the desk mirrors (its rules run the same vectors).
TEST_F(MembersDuesTest, TheScheduleAgreesWithTheSharedVectors) {
  std::ifstream in(std::string(GYM_SOURCE_DIR) + "/tests/vectors/dues_next_due.json");
  const auto vectors = nlohmann::json::parse(in);
  ASSERT_FALSE(vectors.at("cases").empty());
  for (const auto& c : vectors.at("cases")) {
    const std::string cycleStart = c.at("cycleStart"), period = c.at("period"), from = c.at("from");
    EXPECT_EQ(must("select public.dues_next_due_after($1::date, $2, $3::date)::text", {cycleStart, period, from}),
              c.at("expected").get<std::string>())
        << period << " from " << cycleStart << " after " << from;
  }
}

TEST_F(MembersDuesTest, MembershipRequestsAreAnsweredOnceByTheGymsOwnerOrAdmin) {
  auto pending = [&](const std::string& role = "client") {
    const auto user = newUser("Applicant", role);
    return must(
        "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, $3, 'pending') "
        "returning id",
        {a_.id, user, role});
  };
  const auto status = [&](const std::string& id) {
    return must("select status from public.gym_memberships where id = $1", {id});
  };

  const auto approved = pending();
  EXPECT_EQ(as(b_.admin, "select public.approve_gym_member($1::uuid)", {approved}).sqlstate, "42501");
  EXPECT_EQ(as(a_.pract, "select public.approve_gym_member($1::uuid)", {approved}).sqlstate, "42501");
  EXPECT_EQ(status(approved), "pending");
  ASSERT_TRUE(as(a_.admin, "select public.approve_gym_member($1::uuid)", {approved}).ok());
  EXPECT_EQ(status(approved), "active");
  auto twice = as(a_.owner, "select public.reject_gym_member($1::uuid)", {approved});
  EXPECT_EQ(twice.sqlstate, "P0002") << twice;
  EXPECT_EQ(status(approved), "active");

  const auto rejected = pending();
  ASSERT_TRUE(as(a_.owner, "select public.reject_gym_member($1::uuid)", {rejected}).ok());
  EXPECT_EQ(status(rejected), "inactive");

  // Staff memberships are accepted by the invitee, not approved; unknown ids are not pending.
  const auto staff = pending("practitioner");
  EXPECT_EQ(as(a_.owner, "select public.approve_gym_member($1::uuid)", {staff}).sqlstate, "P0002");
  EXPECT_EQ(status(staff), "pending");
  EXPECT_EQ(as(a_.owner, "select public.approve_gym_member(gen_random_uuid())").sqlstate, "P0002");
}

// A person asks to join with their own session: only a pending client membership
// of the caller comes out of it, once, and the gym's owner and admin hear of it.
TEST_F(MembersDuesTest, APersonRequestsToJoinAGymOnlyForThemselvesAndOnlyOnce) {
  const std::string call = "select public.request_gym_membership($1::uuid)";
  const auto memberships = [&](const std::string& user) {
    return must(
        "select coalesce(string_agg(role || ' ' || status, ','), '') from public.gym_memberships "
        "where gym_id = $1 and profile_id = $2",
        {a_.id, user});
  };
  const auto newcomer = newUser("Nora Newcomer", "client");
  const auto pendingAlready = newUser("Pia Pending", "client");
  must("insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'client', 'pending')",
       {a_.id, pendingAlready});
  const auto turnedDown = newUser("Tom Turned-Down", "client");
  must("insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'client', 'inactive')",
       {a_.id, turnedDown});

  struct Case {
    const char* name;
    std::string user, gym, state, message, after;  // after: the caller's memberships of gym a
  };
  const Case cases[] = {
      {"a newcomer", newcomer, a_.id, "", "", "client pending"},
      {"the same newcomer again", newcomer, a_.id, "P0001", "membership_exists", "client pending"},
      {"a request already pending", pendingAlready, a_.id, "P0001", "membership_exists", "client pending"},
      {"a request turned down", turnedDown, a_.id, "P0001", "membership_exists", "client inactive"},
      {"an active member", a_.client, a_.id, "P0001", "membership_exists", "client active"},
      {"the owner", a_.owner, a_.id, "P0001", "membership_exists", "owner active"},
      {"a practitioner", a_.pract, a_.id, "P0001", "membership_exists", "practitioner active"},
      {"another gym's admin", b_.admin, a_.id, "", "", "client pending"},
      {"a gym that does not exist", newUser("Ghost Gym Fan", "client"), newKey(), "P0002", "gym_not_found", ""},
  };
  for (const auto& c : cases) {
    auto r = as(c.user, call, {c.gym});
    EXPECT_EQ(r.sqlstate, c.state) << c.name << " " << r;
    if (!c.state.empty()) EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(memberships(c.user), c.after) << c.name;
    if (!r.ok()) continue;
    // The owner and admin are told of this very request, the requester is not.
    const auto told = must(
        "select coalesce(string_agg(profile_id::text, ',' order by profile_id), '') from public.notifications "
        "where type = 'membership_request' and data ->> 'membershipId' = $1",
        {r.text()});
    auto want = std::vector<std::string>{a_.owner, a_.admin};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(told, want[0] + "," + want[1]) << c.name;
  }
  EXPECT_EQ(as(newcomer, "select public.request_gym_membership(null)").sqlstate, "P0002");
  EXPECT_EQ(asAnon(call, {a_.id}).sqlstate, "42501");
  // The procedure is the only door: a row written directly is refused.
  const auto direct = newUser("Dora Direct", "client");
  EXPECT_EQ(as(direct,
               "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'client', "
               "'pending')",
               {a_.id, direct})
                .sqlstate,
            "42501");
  EXPECT_EQ(memberships(direct), "");
}

}  // namespace
}  // namespace gym::test
