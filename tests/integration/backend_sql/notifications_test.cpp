// Notifications: each source writes its rows to the right people and broadcasts
// each one on the recipient's private channel with its id and time; a kind a
// recipient switched off writes nothing; nobody reads, writes or sends another
// user's notifications.

#include <gmock/gmock.h>

#include <functional>
#include <set>

#include "pg_fixture.hpp"

namespace gym::test {
namespace {

using nlohmann::json;
using ::testing::UnorderedElementsAreArray;

// Adds to the two seeded gyms a record of every realtime.send call and an empty notifications
// list. All of it lives in the transaction opened by the base fixture, so the rollback there also
// restores the replaced function.
class NotificationsTest : public TwoGymsTest {
 protected:
  void SetUp() override {
    TwoGymsTest::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function. Without this
    // check the next statement could run on a session that was not opened.
    if (IsSkipped() || HasFatalFailure()) return;
    // Broadcasts are collected instead of sent, for this transaction only.
    ASSERT_TRUE(su("create temp table sent (topic text, event text, payload jsonb, private boolean)").ok());
    // The name and argument types must match the existing realtime.send, or PostgreSQL would add
    // an overload beside it. Replacing a function keeps its owner and grants, so the permission
    // check on realtime.send in the last test still meets the real grants. The table is written as
    // pg_temp.sent so that the caller's search_path does not matter.
    ASSERT_TRUE(su(R"(create or replace function realtime.send(payload jsonb, event text, topic text,
                                                               private boolean default true)
                      returns void language plpgsql as $$
                      begin insert into pg_temp.sent values (topic, event, payload, private); end $$)")
                    .ok());
    // Seeding writes a membership_request row for each owner. Those rows go, so that tests can
    // compare whole recipient lists and match the number of rows with the number of broadcasts;
    // the sent table was created after seeding and starts empty.
    must("delete from public.notifications where gym_id in ($1, $2)", {a_.id, b_.id});
  }

  struct Row {
    std::string profile, type;
    json data;
  };
  // Reads on the fixture's own connection, not as one of the users, so it sees every recipient's
  // rows. The gym filter keeps out rows that other gyms may have in the database.
  std::vector<Row> rowsOf(const std::string& type) {
    auto r = su("select profile_id, type, data from public.notifications where type = $1 and gym_id in ($2, $3)",
                {type, a_.id, b_.id});
    EXPECT_TRUE(r.ok()) << r;
    std::vector<Row> out;
    for (size_t i = 0; i < r.rows.size(); ++i) out.push_back({r.text(i, 0), r.text(i, 1), json::parse(r.text(i, 2))});
    return out;
  }
  // Keeps duplicates, so a person told twice is listed twice. The query sets no order, which is
  // why callers compare without regard to order.
  std::vector<std::string> recipients(const std::string& type) {
    std::vector<std::string> out;
    for (const auto& row : rowsOf(type)) out.push_back(row.profile);
    return out;
  }
  // Returns the profile id, not the id of the membership row, so the result can be passed straight
  // to as().
  std::string newMember(const Gym& g, const std::string& status = "active") {
    const auto id = newUser("New Member", "client");
    must("insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'client', $3)",
         {g.id, id, status});
    return id;
  }
  // Changes the switch as the user, through the same procedure a signed-in request would call. A
  // failed assertion here ends only this helper, and the test body goes on.
  void setPref(const std::string& user, const std::string& kind, bool on) {
    auto r = as(user, "select public.merge_notification_prefs($1::jsonb)", {json{{kind, on}}.dump()});
    ASSERT_TRUE(r.ok()) << r;
  }
};

// Runs a table of cases: each performs one action, then the rows and broadcasts of that kind are
// checked. The cases share one transaction and what they write adds up, so their order matters.
TEST_F(NotificationsTest, EachSourceWritesItsRowsAndBroadcastsEachOne) {
  struct Case {
    const char* kind;
    std::function<void()> act;
    // The exact recipients, one entry for each expected row.
    std::vector<std::string> to;
    json data;  // fields the rows must carry
  };
  // Has no membership yet; the first case files the pending one. Creating the people up front lets
  // the lambdas below hold them by reference.
  const auto pendingMember = newUser("Mara Pending", "client");
  const auto newAdmin = newUser("Ada Joining");
  const auto booker = newMember(a_);
  // A second appointment for the same practitioner with nobody in it, far enough ahead to stay in
  // the future. The service_booked case puts Pat Two there, leaving the seeded seat of Pat One for
  // the cancellation case.
  const auto lateAppt = must(
      "insert into public.gym_service_appointments (gym_id, service_id, practitioner_id, starts_at, ends_at) "
      "values ($1, $2, $3, '2031-03-04T10:00:00Z', '2031-03-04T11:00:00Z') returning id",
      {a_.id, a_["gym_services"], a_.pract});
  const std::vector<Case> cases = {
      {"membership_request",
       [&] {
         // The member's own request, as the companion app files it.
         must(
             "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'client', "
             "'pending')",
             {a_.id, pendingMember});
       },
       {a_.owner, a_.admin},
       {{"gymName", a_.name}, {"memberName", "Mara Pending"}}},
      {"class_capacity_full",
       [&] {
         // The seed already books one member into this class, so with a capacity of 2 the next
         // booking fills it. The start moves from the seeded 08:00 to 18:30, which the startsAt
         // check after the loop looks for.
         must("update public.gym_class_instances set max_capacity = 2, start_time = '18:30' where id = $1",
              {a_["gym_class_instances"]});
         auto r = as(booker, "insert into public.gym_class_bookings (instance_id, profile_id) values ($1, $2)",
                     {a_["gym_class_instances"], booker});
         // An assertion inside a lambda returns from the lambda only, so the loop still runs its
         // checks for this case.
         ASSERT_TRUE(r.ok()) << r;
       },
       {a_.owner, a_.admin},
       {{"gymName", a_.name}, {"className", "Yoga"}}},
      {"service_booked",
       [&] {
         // The owner does the booking, so the practitioner is not the one acting and is due a row.
         auto r = as(a_.owner, "select public.add_service_attendee(gen_random_uuid(), $1, $2)",
                     {lateAppt, a_["patient_other"]});
         ASSERT_TRUE(r.ok()) << r;
       },
       {a_.pract},
       {{"gymName", a_.name}, {"patientName", "Pat Two"}, {"serviceName", "Massage"}}},
      {"service_cancelled",
       [&] {
         // Pat One also holds a seat with the second practitioner. Only the first practitioner's
         // seat is cancelled, so only that practitioner may be told.
         auto r = as(a_.admin, "select public.cancel_service_attendance($1)", {a_["gym_service_attendees"]});
         ASSERT_TRUE(r.ok()) << r;
       },
       {a_.pract},
       {{"gymName", a_.name}, {"patientName", "Pat One"}, {"serviceName", "Massage"}}},
      {"finance_weekly_summary",
       [&] {
         // The seeded services category, used for both income entries.
         const auto income = a_["finance_categories"];
         const auto expense = must(
             "select id from public.finance_categories where gym_id = $1 and type = 'expense' "
             "order by sort_order limit 1",
             {a_.id});
         // The first pair fixes the element type for the bare braces after it. 1200 and 0.50 must
         // add up to 1200.50 and 300 must come out as 300.00. The date is the Monday of the
         // current UTC week minus 3 days, the Friday before, so the entries fall in last week on
         // whatever day the test runs. The seeded income of 40 is dated today and stays out of the
         // sum.
         for (const auto& [cat, amount] : {std::pair{income, "1200"}, {income, "0.50"}, {expense, "300"}})
           must(
               "insert into public.gym_finances (gym_id, category_id, amount, recorded_by, transaction_date) "
               "values ($1, $2, $3, $4, date_trunc('week', now() at time zone 'UTC')::date - 3)",
               {a_.id, cat, amount, a_.owner});
         // Another currency is not added to the gym's own.
         must(
             "insert into public.gym_finances (gym_id, category_id, amount, currency, recorded_by, "
             "transaction_date) values ($1, $2, 999, 'EUR', $3, date_trunc('week', now() at time zone 'UTC')::date "
             "- 3)",
             {a_.id, income, a_.owner});
         // The call names no gym; its 2 matches the two rows expected for gym A's owner and admin.
         // Gym B has only its seeded entry, dated today, and gets no summary.
         EXPECT_EQ(must("select public.send_weekly_finance_summaries()"), "2");
         EXPECT_EQ(must("select public.send_weekly_finance_summaries()"), "0") << "one summary per week";
       },
       {a_.owner, a_.admin},
       {{"gymName", a_.name}, {"income", "1200.50"}, {"expense", "300.00"}, {"currency", "USD"}}},
      {"staff_invite_accepted",
       [&] {
         must(
             "insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'admin', "
             "'pending')",
             {a_.id, newAdmin});
         // The invited person accepts for herself, so she is the one acting and is not among the
         // recipients.
         auto r = as(newAdmin, "select public.accept_staff_invite($1, 'admin')", {a_.id});
         ASSERT_TRUE(r.ok()) << r;
       },
       {a_.owner, a_.admin},
       {{"gymName", a_.name}, {"staffName", "Ada Joining"}, {"role", "admin"}}},  // last: she is an admin after it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    c.act();
    EXPECT_THAT(recipients(c.kind), UnorderedElementsAreArray(c.to));
    // Only the listed fields are compared, so a row may carry more. A field that is absent reads
    // as JSON null and shows up as a mismatch instead of throwing.
    for (const auto& row : rowsOf(c.kind))
      for (const auto& [key, value] : c.data.items()) EXPECT_EQ(row.data.value(key, json()), value) << key;
    // One broadcast per row, on the recipient's private channel, with the row's id and time.
    auto missing =
        su("select n.id from public.notifications n where n.type = $1 and n.gym_id = $2 and not exists ("
           "  select 1 from pg_temp.sent s where s.topic = 'user:' || n.profile_id and s.event = 'notification'"
           "  and s.private and s.payload ->> 'id' = n.id::text and (s.payload ->> 'created_at')::timestamptz = "
           "n.created_at and s.payload ->> 'type' = n.type and s.payload -> 'data' = n.data)",
           {c.kind, a_.id});
    // A failed query also has no rows, so success has to be checked before emptiness can mean
    // anything.
    ASSERT_TRUE(missing.ok()) << missing;
    EXPECT_TRUE(missing.rows.empty()) << "rows without their broadcast";
  }
  // The loop shows that each row has its broadcast; equal totals also rule out broadcasts that
  // belong to no row or were sent twice.
  EXPECT_EQ(must("select count(*) from pg_temp.sent"),
            must("select count(*) from public.notifications where gym_id in ($1, $2)", {a_.id, b_.id}));
  // The class's start is an instant made of its local day and time.
  auto full = rowsOf("class_capacity_full");
  // Has to be fatal, because the next check reads the first element.
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(must("select ($1::timestamptz at time zone 'UTC')::time::text", {full[0].data.value("startsAt", "")}),
            "18:30:00");
  EXPECT_TRUE(su("select 1 from public.notifications where gym_id = $1", {b_.id}).rows.empty())
      << "the other gym hears nothing";
}

// Follows one class through two fillings. The recipient lists grow through the test, because
// nothing is deleted between the steps.
TEST_F(NotificationsTest, NobodyIsToldOfWhatTheyDidThemselvesAndAFullClassIsToldOncePerFilling) {
  const auto instance = a_["gym_class_instances"];
  // With the seeded booking this leaves exactly one free seat.
  must("update public.gym_class_instances set max_capacity = 2 where id = $1", {instance});
  const auto member = newMember(a_);
  // The member takes the last seat: the owner and the admin hear of it.
  auto booked = as(member,
                   "insert into public.gym_class_bookings (instance_id, profile_id) values ($1, $2) returning id",
                   {instance, member});
  ASSERT_TRUE(booked.ok()) << booked;
  // The booking member is neither owner nor admin, so nobody is left out the first time.
  EXPECT_THAT(recipients("class_capacity_full"), UnorderedElementsAreArray({a_.owner, a_.admin}));
  // The member gives the seat up and the admin puts them back: full once more,
  // told to the owner only. Marking the seat attended keeps it taken and tells nobody.
  ASSERT_TRUE(
      as(member, "update public.gym_class_bookings set status = 'cancelled' where id = $1", {booked.text()}).ok());
  // The seat count goes from 1 back to 2 by an update of the old booking, not by a new insert, so
  // this covers filling a class through a status change.
  ASSERT_TRUE(
      as(a_.admin, "update public.gym_class_bookings set status = 'booked' where id = $1", {booked.text()}).ok());
  // The owner acts here, so if this counted as another filling the admin would appear a second
  // time in the list below.
  ASSERT_TRUE(
      as(a_.owner, "update public.gym_class_bookings set status = 'attended' where id = $1", {booked.text()}).ok());
  // Owner and admin from the first filling, then the owner alone from the second, as the admin
  // caused that one.
  EXPECT_THAT(recipients("class_capacity_full"), UnorderedElementsAreArray({a_.owner, a_.admin, a_.owner}));
  // The practitioner cancelling their own appointment's seat gets nothing.
  auto cancelled = as(a_.pract, "select public.cancel_service_attendance($1)", {a_["gym_service_attendees"]});
  ASSERT_TRUE(cancelled.ok()) << cancelled;
  // The first test makes the same call as the admin and the practitioner is told, so the empty
  // list here comes from who is acting.
  EXPECT_TRUE(recipients("service_cancelled").empty());
}

// Switches one kind on or off for the admin, then files a membership request. The owner's
// preferences stay untouched, so the owner is expected in each case and shows that the request was
// noticed at all.
TEST_F(NotificationsTest, AKindSwitchedOffWritesNoRowForThatRecipient) {
  struct Case {
    const char* pref;
    json value;
    // Whether the admin should still get the membership request under this setting; only that very
    // kind, switched off, gives false.
    bool adminToldOfRequest;
  };
  const std::vector<Case> cases = {
      {"membership_request", false, false},
      {"membership_request", true, true},
      {"staff_invite_accepted", false, true},  // another kind
      {"email_marketing", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pref) + "=" + c.value.dump());
    // Cleared before each case, so that a kind switched off in the previous one does not linger.
    must("update public.profiles set notification_prefs = '{}' where id = $1", {a_.admin});
    setPref(a_.admin, c.pref, c.value.get<bool>());
    must("delete from public.notifications where gym_id = $1", {a_.id});
    // Both the rows and the recorded broadcasts are emptied, so the count below belongs to this
    // case alone: 1 when only the owner is told, 2 when the admin is too.
    must("delete from pg_temp.sent");
    must("insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'client', 'pending')",
         {a_.id, newUser("Asker", "client")});
    std::vector<std::string> want{a_.owner};
    if (c.adminToldOfRequest) want.push_back(a_.admin);
    EXPECT_THAT(recipients("membership_request"), UnorderedElementsAreArray(want));
    EXPECT_EQ(must("select count(*) from pg_temp.sent"), std::to_string(want.size())) << "no broadcast without a row";
  }
  // Procedures honour the switch too: the practitioner who turned bookings off.
  setPref(a_.pract, "service_cancelled", false);
  // The owner cancels, so the practitioner is not acting for themselves and the switch alone
  // explains why no row is written.
  ASSERT_TRUE(as(a_.owner, "select public.cancel_service_appointment($1)", {a_["gym_service_appointments"]}).ok());
  EXPECT_TRUE(recipients("service_cancelled").empty());
}

TEST_F(NotificationsTest, NobodyReadsWritesOrSendsAnotherUsersNotifications) {
  // One request gives both the owner and the admin of gym A a row, so there is a row of somebody
  // else to hide from each of them.
  must("insert into public.gym_memberships (gym_id, profile_id, role, status) values ($1, $2, 'client', 'pending')",
       {a_.id, newUser("Asker", "client")});
  const auto ownerRow = must("select id from public.notifications where profile_id = $1", {a_.owner});
  // Asks without a filter: the admin's row is in the table as well, so a count of 1 shows that the
  // database itself narrows the answer.
  EXPECT_EQ(countAs(a_.owner, "select * from public.notifications"), 1);
  // Covers a colleague with the same rights to notifications, a practitioner, the owner of the
  // other gym and a plain member.
  for (const auto& other : {a_.admin, a_.pract, b_.owner, a_.client}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(countAs(other, "select * from public.notifications where profile_id = $1", {a_.owner}), 0);
    // The owner runs this same update at the end and changes one row, so the zero here depends on
    // who asks.
    EXPECT_EQ(as(other, "update public.notifications set read_at = now() where id = $1", {ownerRow}).affected, 0);
    EXPECT_EQ(as(other, "delete from public.notifications where id = $1", {ownerRow}).affected, 0);
  }
  EXPECT_EQ(asAnon("select * from public.notifications").rows.size(), 0u);
  // Rows are written by the backend only: not for someone else, not even for oneself.
  for (const auto& target : {a_.owner, a_.admin}) {
    auto forged = as(a_.admin,
                     "insert into public.notifications (profile_id, gym_id, type, data) "
                     "values ($1, $2, 'membership_request', '{}')",
                     {target, a_.id});
    // 42501 is PostgreSQL's code for insufficient privilege. Each refused statement is undone to
    // its savepoint inside as(), so the transaction can go on to the next attempt.
    EXPECT_EQ(forged.sqlstate, "42501") << forged;
  }
  // Nor are the senders open to requests.
  const std::vector<std::pair<const char*, Params>> senders = {
      {"select realtime.send('{}'::jsonb, 'notification', 'user:' || $1, true)", {a_.owner}},
      {"select public.notify_gym_admins($1, 'membership_request', '{}'::jsonb, null)", {a_.id}},
      {"select public.send_weekly_finance_summaries()", {}},
  };
  // The admin of the very gym makes these calls, so even a role that receives such notices may not
  // trigger them directly.
  for (const auto& [call, params] : senders) {
    SCOPED_TRACE(call);
    auto r = as(a_.admin, call, params);
    EXPECT_EQ(r.sqlstate, "42501") << r;
  }
  // Also shows that the row outlived the updates and deletes tried by the others.
  EXPECT_EQ(as(a_.owner, "update public.notifications set read_at = now() where id = $1", {ownerRow}).affected, 1)
      << "one's own row is marked read";
}

}  // namespace
}  // namespace gym::test
