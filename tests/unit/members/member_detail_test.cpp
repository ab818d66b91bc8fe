// Member detail: one member read in one call (row, dues card texts for the
// gym's day, days to the next due date, active routine) and the payment
// history's texts.
#include <gtest/gtest.h>

#include "stores/client_store.hpp"
#include "unit/members/store_fixture.hpp"

namespace gym::stores::test {
namespace {

// Fixture for a EUR gym whose zone is far ahead of UTC, so the gym's day and the UTC day differ at
// the test's time. Tests add members and plans straight to the database and read them back through
// one memberDetail call.
class MemberDetailTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // 2024-03-20T12:00Z is already 2024-03-21 in the gym's zone (UTC+14).
    raw().execute(
        "INSERT INTO gyms (id, name, currency, timezone, created_at, updated_at) "
        "VALUES ('g1', 'Iron', 'EUR', 'Pacific/Kiritimati', 0, 0)");
    store = std::make_unique<ClientStore>(context(), ClientBackend{});
  }
  // The membership id is the profile id with "m-" in front, which a test below relies on to mark a
  // membership deleted. The joining time is in seconds, not milliseconds.
  void member(const std::string& id, const std::string& name, std::int64_t joinedSec) {
    raw().execute(
        "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, created_at, updated_at) "
        "VALUES (?, 'g1', ?, 'client', 'active', ?, 0, 0)",
        {"m-" + id, id, joinedSec});
    raw().execute("INSERT INTO profiles (id, email, full_name, language, created_at) VALUES (?, ?, ?, 'en', 0)",
                  {id, id + "@example.com", name});
  }
  // Each plan costs 30 EUR a month, so the amounts owed in the tests are multiples of 30.
  // cycleStart is the first due date, and nothing has been paid unless a test adds it.
  void plan(const std::string& profile, const std::string& cycleStart, const std::string& status = "active") {
    raw().execute(
        "INSERT INTO gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start, "
        "status, created_at, updated_at) VALUES (?, 'g1', ?, 30, 'EUR', 'monthly', ?, ?, 0, 0)",
        {"plan-" + profile, profile, cycleStart, status});
  }

  std::unique_ptr<ClientStore> store;
};

TEST_F(MemberDetailTest, DuesLinesFollowTheGymsDay) {
  const std::string fee = "€30 / month";
  struct Case {
    const char* cycleStart;
    const char* status;
    const char* state;
    const char* line;
    const char* tone;
    // Null unless the member is up to date: once a payment is due, late or paused there is no
    // count of days to show.
    Json daysToNextDue;
    bool canRegister;
  };
  // The gym's day is 21 March, and the start date alone moves the state. From 10 January three
  // periods have fallen due, 3 x 30 = 90. A start on the 22nd is 22 - 21 = 1 day away and one on
  // the 24th is 3, which also covers singular and plural.
  const std::vector<Case> cases = {
      // Three unpaid periods: 10 January, February and March.
      {"2024-01-10", "active", "overdue", "Owes 3 payments · €90 · due since 1/10/2024.", "danger", nullptr, true},
      // Due on the UTC day, already a day late in the gym's zone.
      {"2024-03-20", "active", "overdue", "Owes 1 payment · €30 · due since 3/20/2024.", "danger", nullptr, true},
      {"2024-03-21", "active", "dueToday", "Due today · €30.", "warning", nullptr, true},
      {"2024-03-22", "active", "upToDate", "Renews in 1 day · 3/22/2024.", "", 1, true},
      {"2024-03-24", "active", "upToDate", "Renews in 3 days · 3/24/2024.", "", 3, true},
      {"2024-01-10", "paused", "paused", "Dues are paused — nothing accrues until they resume.", "", nullptr, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own member, since all cases share one database and a second plan for the
    // same member would blur the result.
    const std::string id = "p" + std::to_string(n++);
    member(id, "Member " + id, 1700000000);
    plan(id, c.cycleStart, c.status);
    const Json detail = store->memberDetail("g1", id);
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(detail["found"].get<bool>());
    EXPECT_EQ(detail["today"], "2024-03-21");
    EXPECT_EQ(detail["client"]["paymentStatus"], c.state);
    const Json& dues = detail["dues"];
    EXPECT_EQ(dues["feeLine"], fee);
    EXPECT_EQ(dues["stateLine"], c.line);
    EXPECT_EQ(dues["tone"], c.tone);
    EXPECT_EQ(dues["daysToNextDue"], c.daysToNextDue);
    // A payment can be registered in every state here except paused, even before it is due.
    EXPECT_EQ(dues["canRegister"], c.canRegister);
    EXPECT_EQ(dues["paused"], std::string(c.state) == "paused");
  }
}

TEST_F(MemberDetailTest, OneCallReturnsTheMemberTheirRoutineOrNotFound) {
  // 1710936000 is 2024-03-20T12:00Z, the time the tests run at, so the member joined on
  // 2024-02-04T12:00Z.
  member("ana", "Ana Ruiz", 1710936000 - 45 * 86400);  // 45 days ago: "1 month ago"
  // Just one of the four qualifies: the others are inactive, a template, or deleted below. The
  // deleted one is also the newest, so picking the latest active routine without checking for
  // deletion would return it.
  raw().execute(
      "INSERT INTO routines (id, trainer_id, client_id, gym_id, name, is_active, is_template, created_at, updated_at) "
      "VALUES ('r-old', 't', 'ana', 'g1', 'Old plan', 0, 0, 1, 1), "
      "('r-tpl', 't', 'ana', 'g1', 'A template', 1, 1, 2, 2), "
      "('r-now', 't', 'ana', 'g1', 'Strength', 1, 0, 3, 3), "
      "('r-gone', 't', 'ana', 'g1', 'Deleted', 1, 0, 4, 4)");
  raw().execute("UPDATE routines SET deleted_at = 5 WHERE id = 'r-gone'");

  const Json detail = store->memberDetail("g1", "ana");
  ASSERT_TRUE(detail["found"].get<bool>());
  EXPECT_EQ(detail["client"]["displayName"], "Ana Ruiz");
  EXPECT_EQ(detail["client"]["paymentStatus"], "noPlan");
  // Without a plan there is no dues card at all, rather than one with empty texts.
  EXPECT_TRUE(detail["dues"].is_null());
  EXPECT_EQ(detail["activeRoutine"], "Strength");
  // The date is not taken in the gym's zone: noon UTC on 4 February is already the 5th there.
  EXPECT_EQ(detail["memberSince"], "Member since 2/4/2024 (1 month ago)");

  // Another gym's member, a profile without a membership, an unknown id.
  raw().execute(
      "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, created_at, updated_at) "
      "VALUES ('m-x', 'g2', 'bob', 'client', 'active', 0, 0, 0)");
  raw().execute("INSERT INTO profiles (id, email, language, created_at) VALUES ('bob', 'bob@example.com', 'en', 0)");
  // Being unknown to this gym is an ordinary answer, found set to false, and not an exception.
  for (const char* id : {"bob", "nobody"}) EXPECT_FALSE(store->memberDetail("g1", id)["found"].get<bool>()) << id;
  // The row stays in the table with a deletion time, and the profile is untouched. The membership
  // alone decides whether the member is found.
  raw().execute("UPDATE gym_memberships SET deleted_at = 1 WHERE id = 'm-ana'");
  EXPECT_FALSE(store->memberDetail("g1", "ana")["found"].get<bool>()) << "a removed member";
}

TEST_F(MemberDetailTest, PaymentHistoryCarriesItsTextsAndHonoursTheLimit) {
  // No categories are loaded and no active gym is set, so the payment history has to find its
  // labels without the ledger's state.
  FinanceStore finance(context());
  raw().execute(
      "INSERT INTO finance_categories (id, gym_id, name, type, is_default, sort_order, archived, created_at) "
      "VALUES ('c-m', 'g1', 'membership', 'income', 1, 1, 0, 0)");
  // Dates are built by putting "0" before i, so the loop must stay below 10. Date and creation
  // time rise together, which makes t9 the newest by either. That last row differs on purpose: its
  // category does not exist and its currency is not the gym's.
  for (int i = 1; i <= 9; ++i)
    raw().execute(
        "INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, client_id, recorded_by, "
        "transaction_date, source, created_at) VALUES (?, 'g1', ?, 12.5, ?, 'ana', 'o', ?, 'manual', ?)",
        {"t" + std::to_string(i), i == 9 ? "c-lost" : "c-m", i == 9 ? "USD" : "EUR", "2024-03-0" + std::to_string(i),
         i});
  const Json nine = finance.listClientTransactions("g1", "ana", 9);
  ASSERT_EQ(nine.size(), 9u);
  EXPECT_EQ(nine[0]["id"], "t9") << "newest first";
  EXPECT_EQ(nine[0]["categoryLabel"], "—") << "unknown category";
  EXPECT_EQ(nine[0]["amountLabel"], "$12.50") << "the row's own currency";
  EXPECT_EQ(nine[1]["categoryLabel"], "Membership");
  EXPECT_EQ(nine[1]["dateLabel"], "3/8/2024");
  EXPECT_EQ(nine[1]["amountLabel"], "€12.50");
  // A limit above the number of payments returns what there is.
  EXPECT_EQ(finance.listClientTransactions("g1", "ana", 500).size(), 9u);
  // A client without payments gives an empty list, not an error.
  EXPECT_TRUE(finance.listClientTransactions("g1", "bob", 500).empty());
}

}  // namespace
}  // namespace gym::stores::test
