// The dashboard composed from the member, staff, class and finance stores over
// one migrated database: its figures, the items needing attention, the lists
// and the set-up checklist with its stored dismissal.
#include <gmock/gmock.h>

#include <map>

#include "../members/store_fixture.hpp"
#include "stores/class_store.hpp"
#include "stores/client_store.hpp"
#include "stores/dashboard_store.hpp"
#include "stores/staff_store.hpp"

namespace gym::stores::test {
namespace {

constexpr const char* kGym = "g1";
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 86'400'000;

// kNow is 2024-03-20T12:00Z: the device (UTC+14) is already on 2024-03-21,
// while the gym's zone (UTC-7) is still on 2024-03-20.
class DashboardStoreTest : public StoreTest {
 protected:
  // The four stores must exist before build(), which dereferences them. Their backends have no
  // hooks set, so these tests run on local rows alone. me and role are read through callbacks, so
  // changing them later takes effect without rebuilding.
  void SetUp() override {
    StoreTest::SetUp();
    clock.setZone("Pacific/Kiritimati");
    raw().execute(
        "INSERT INTO gyms (id, name, currency, timezone, created_at, updated_at) "
        "VALUES ('g1', 'Iron', 'EUR', 'America/Los_Angeles', 0, 0)");
    clients = std::make_unique<ClientStore>(context(), ClientBackend{});
    staff = std::make_unique<StaffStore>(context(), [this] { return std::optional<std::string>(me); });
    classes = std::make_unique<ClassStore>(context(), ClassBackend{}, [this] { return role; });
    finances = std::make_unique<FinanceStore>(context());
    build();
  }
  // Kept apart from SetUp so that a test can imitate a restart: calling it again replaces the
  // dashboard while the database, the stores and prefs stay as they were.
  void build() {
    // The five empty braces are the callbacks assigned below. Initialisation goes by position, so
    // the four stores must keep this order.
    DashboardSources sources{*clients, *staff, *classes, *finances, {}, {}, {}, {}, {}};
    // Repeats the name, currency and timezone of the gyms row inserted in SetUp. Change both
    // together, or the dashboard and the stores would work with different gyms.
    sources.activeGym = [] {
      db::Gym gym;
      gym.id = kGym;
      gym.name = "Iron";
      gym.currency = "EUR";
      gym.timezone = "America/Los_Angeles";
      return std::optional(gym);
    };
    sources.activeRole = [this] { return Role(role); };
    sources.profile = [this] {
      db::Profile profile;
      profile.id = me;
      profile.fullName = "Olga Owner";
      profile.email = "olga@example.com";
      return std::optional(profile);
    };
    // An unknown key gives nullopt, which is the normal state before any dismissal; a failing disk
    // throws instead. The dashboard has to cope with both.
    sources.readPreference = [this](const std::string& key) -> std::optional<std::string> {
      if (failReads) throw std::runtime_error("disk gone");
      auto it = prefs.find(key);
      return it == prefs.end() ? std::nullopt : std::optional(it->second);
    };
    // The throw comes before the assignment, so a failed write leaves prefs untouched.
    sources.writePreference = [this](const std::string& key, const std::string& value) {
      if (failWrites) throw std::runtime_error("disk full");
      prefs[key] = value;
    };
    dashboard = std::make_unique<DashboardStore>(context(), std::move(sources));
  }

  void person(const std::string& id, const std::string& name) {
    raw().execute("INSERT INTO profiles (id, email, full_name, language, created_at) VALUES (?, ?, ?, 'en', 0)",
                  {id, id + "@example.com", name});
  }
  // The id joins profile and role, so one person can hold two roles without a key clash. Expiry is
  // passed in milliseconds like kNow and stored in seconds; anything that is not a number becomes
  // NULL, meaning no expiry.
  void membership(const std::string& profile, const std::string& role, const std::string& status,
                  Json expiresMs = nullptr) {
    raw().execute(
        "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, expires_at, created_at, "
        "updated_at) VALUES (?, 'g1', ?, ?, ?, 1, ?, 0, 0)",
        {"m-" + profile + "-" + role, profile, role, status,
         expiresMs.is_number() ? Json(expiresMs.get<std::int64_t>() / 1000) : Json(nullptr)});
  }
  // The id also serves as the full name, which is why the expiring list can be checked against
  // names such as ines.
  void member(const std::string& id, const std::string& status = "active", Json expiresMs = nullptr) {
    person(id, id);
    membership(id, "client", status, expiresMs);
  }
  // paid_through is NULL, so no cycle counts as paid and every monthly cycle begun since
  // cycleStart is owed.
  void plan(const std::string& profile, const std::string& cycleStart, double amount, const std::string& currency) {
    raw().execute(
        "INSERT INTO gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start, "
        "paid_through, status, created_at, updated_at) VALUES (?, 'g1', ?, ?, ?, 'monthly', ?, NULL, 'active', 0, 0)",
        {"plan-" + profile, profile, amount, currency, cycleStart});
  }
  // A series that is switched off, so opening the page adds no instances of it.
  void series() {
    raw().execute(
        "INSERT INTO gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min, is_active, "
        "class_type, created_at, updated_at) VALUES ('t1', 'g1', 'Spin', 1, '09:00', 45, 0, 'group', 0, 0)");
  }
  // These classes have no template_id, so they stand outside any series. Each booking gets a
  // different profile, p0, p1 and so on.
  void instance(const std::string& id, const std::string& date, const std::string& start,
                const std::string& status = "scheduled", int bookings = 0) {
    raw().execute(
        "INSERT INTO gym_class_instances (id, gym_id, name, date, start_time, duration_min, status, created_at, "
        "updated_at) VALUES (?, 'g1', ?, ?, ?, 60, ?, 0, 0)",
        {id, "Class " + id, date, start, status});
    for (int i = 0; i < bookings; ++i)
      raw().execute(
          "INSERT INTO gym_class_bookings (id, instance_id, profile_id, status, booked_at, created_at, updated_at) "
          "VALUES (?, ?, ?, 'booked', 0, 0, 0)",
          {id + "-b" + std::to_string(i), id, "p" + std::to_string(i)});
  }
  void category(const std::string& id, const std::string& type) {
    raw().execute(
        "INSERT INTO finance_categories (id, gym_id, name, type, is_default, created_at) VALUES (?, 'g1', ?, ?, 0, 0)",
        {id, id, type});
  }
  // The amount is positive for income and expense alike; the type of the category decides the sign
  // in the balance.
  void transaction(const std::string& id, const std::string& categoryId, double amount, const std::string& currency,
                   const std::string& date) {
    raw().execute(
        "INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, recorded_by, transaction_date, "
        "created_at) VALUES (?, 'g1', ?, ?, ?, 'owner', ?, 0)",
        {id, categoryId, amount, currency, date});
  }
  // Finds a figure by key rather than by position, since the set of figures changes with the role.
  Json figure(const Json& snapshot, const std::string& key) {
    for (const auto& f : snapshot["figures"])
      if (f["key"] == key) return f;
    // A missing figure gives null, so the comparison in the test fails instead of reading some
    // other figure.
    return nullptr;
  }

  std::string me = "owner";
  std::string role = "owner";
  // Stands in for the stored preferences. It belongs to the fixture and not to the dashboard, so a
  // dismissal outlives a call to build().
  std::map<std::string, std::string> prefs;
  bool failReads = false;
  bool failWrites = false;
  // The stores are declared before the dashboard built over them, so they are destroyed after it.
  std::unique_ptr<ClientStore> clients;
  std::unique_ptr<StaffStore> staff;
  std::unique_ptr<ClassStore> classes;
  std::unique_ptr<FinanceStore> finances;
  std::unique_ptr<DashboardStore> dashboard;
};

// One data set feeds all the figures, with rows just inside and just outside each rule. Several
// rows count in one place and not in another, so a change to one row can move more than one
// expected value.
TEST_F(DashboardStoreTest, TheFiguresOfAGymFollowItsRosterLedgerAndSchedule) {
  // The owner also teaches: still one person, shown once on the staff roster.
  person("owner", "Olga Owner");
  membership("owner", "owner", "active");
  membership("owner", "trainer", "active");
  person("tina", "Tina");
  membership("tina", "trainer", "active");
  person("pia", "Pia");
  // Pending staff still count as staff: tina and pia make 2 once the owner is left out. The
  // approvals figure stays at 1, for the pending client carla.
  membership("pia", "practitioner", "pending");

  member("ana");  // overdue since January: three months of 30 EUR
  // Cycles began on 01-10, 02-10 and 03-10, so 3 x 30 gives the 90 EUR expected below.
  plan("ana", "2024-01-10", 30, "EUR");
  member("bruno");  // overdue once, in dollars
  // Cycles began on 03-01 alone, so a single amount of 5.50 is owed. Together with ana this makes
  // two overdue members in two currencies, which are listed side by side and not added up.
  plan("bruno", "2024-03-01", 5.5, "USD");
  member("carla", "pending");
  member("dan");  // due on the gym's day, which is the device's yesterday
  plan("dan", "2024-03-20", 20, "EUR");
  member("eva", "active", kNow + 7 * kDay);             // exactly seven days away: listed
  member("fede", "active", kNow + 7 * kDay + kMinute);  // a minute later: not listed
  member("gio", "inactive", kNow + 2 * kDay);           // not an active membership: not listed
  // The stored status is still active, so hugo counts among the active clients although the expiry
  // has passed. With ana, bruno, dan, eva, fede and ines that makes 7.
  member("hugo", "active", kNow - kDay);                // already expired: not listed
  member("ines", "active", kNow + 3 * kDay);            // listed first

  series();
  instance("yoga", "2024-03-21", "10:00");                  // today, nobody booked
  // Counts towards today's three classes along with yoga and spin, but is neither an empty class
  // needing attention nor an upcoming one.
  instance("box", "2024-03-21", "18:00", "cancelled");      // today, cancelled
  instance("spin", "2024-03-21", "07:00", "scheduled", 1);  // today, booked
  // The device clock shows 02:00 on 03-21. This class ran from 23:00 to midnight, so it is over
  // and belongs to yesterday, while spin at 07:00 is still ahead.
  instance("late", "2024-03-20", "23:00");                  // ended before the page opened
  instance("hiit", "2024-03-22", "09:00");                  // later this week

  category("fees", "income");
  category("rent", "expense");
  // With the rent below, the month comes to 100 - 40 = 60 EUR. The dollar income and the February
  // income must not change that.
  transaction("t1", "fees", 100, "EUR", "2024-03-02");
  transaction("t2", "rent", 40, "EUR", "2024-03-15");
  transaction("t3", "fees", 50, "USD", "2024-03-16");   // another currency: not in the balance
  transaction("t4", "fees", 200, "EUR", "2024-02-27");  // another month

  // open() loads the stores for the gym; snapshot() then reports what was loaded. Rows inserted
  // between the two calls would not be sure to appear.
  dashboard->open(kGym);
  const Json s = dashboard->snapshot();

  // Pairs of actual and expected values. Eva's date reads Mar 28 although kNow plus seven days is
  // 03-27 at 12:00 UTC, because the label uses the device's zone, where it is already 02:00 on the
  // 28th.
  const std::vector<std::pair<Json, Json>> expected = {
      {figure(s, "activeClients")["value"], 7},
      {figure(s, "staff")["value"], 2},
      {figure(s, "classesToday")["value"], 3},
      {figure(s, "monthlyBalance")["valueLabel"], "€60"},
      {s["attention"]["pendingApprovals"], 1},
      {s["attention"]["overdueMembers"], 2},
      {s["attention"]["dueTodayMembers"], 1},
      {s["attention"]["emptyClassesToday"], 1},
      {s["attention"]["overdueAmountLabel"], "€90 + $5.50"},
      {s["attention"]["rows"][1]["text"], "2 members overdue · €90 + $5.50 owed"},
      {s["attention"]["rows"][3]["text"], "1 class today with no bookings"},
      {s["attention"]["show"], true},
      {s["checklist"]["completedCount"], 4},
      {s["checklist"]["show"], false},
      {s["upcoming"].size(), 3},
      {s["upcoming"][0]["id"], "spin"},
      {s["upcoming"][0]["dayLabel"], "Thu, Mar 21"},
      {s["upcoming"][0]["timeLabel"], "07:00"},
      {s["upcoming"][0]["durationLabel"], "60m"},
      {s["upcoming"][2]["id"], "hiit"},
      {s["expiring"].size(), 2},
      {s["expiring"][0]["name"], "ines"},
      {s["expiring"][1]["name"], "eva"},
      {s["expiring"][1]["dateLabel"], "Mar 28, 2024"},
      {s["expiring"][1]["statusLabel"], "No plan"},
      {s["welcome"], "Welcome, Olga Owner"},
      {s["subtitle"], "Iron"},
      {s["dataReady"], true},
  };
  // The pairs have no names, so a failure prints the index counted from 0; a row added in the
  // middle shifts the numbers after it.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i].first, expected[i].second) << "row " << i;
  // The staff figure is the staff roster without its owner row.
  EXPECT_EQ(staff->snapshot()["roster"].size() - 1, figure(s, "staff")["value"].get<std::size_t>());
}

// Two counts are compared: staff without the owner, and staff without both the owner and the
// person looking. They differ once that person is on the staff list without being the owner.
TEST_F(DashboardStoreTest, StaffOtherThanTheOwnerAreCountedOncePerPerson) {
  // Hides the fixture's person(), which writes to the database. This one builds a row in memory
  // with just a profile id, the one field the counting cases supply.
  auto person = [](const char* id) {
    StaffRow row;
    row.profile.id = id;
    return row;
  };
  const std::optional<StaffRow> owner = person("o");
  auto rows = [&](std::initializer_list<const char*> ids) {
    std::vector<StaffRow> out;
    for (const char* id : ids) out.push_back(person(id));
    return out;
  };
  // Lists the ids for failure messages. It dereferences the optional id, so each row in the table
  // must have one.
  auto idsOf = [](const std::vector<StaffRow>& staff) {
    std::string out;
    for (const auto& row : staff) out += *row.profile.id + " ";
    return out;
  };
  // In the fourth case the owner is o and admin a looks at a and b: 2 staff, 1 other. In the last
  // the owner is unknown, so a is counted as staff, but nobody else is there, which gives 1 and 0.
  struct Case {
    std::vector<StaffRow> staff;
    std::optional<StaffRow> owner;
    std::optional<std::string> me;
    int staffCount;
    int otherStaff;
  } cases[] = {
      {rows({}), owner, "o", 0, 0},
      {rows({"o"}), owner, "o", 0, 0},            // the owner's second role
      {rows({"o", "a", "b"}), owner, "o", 2, 2},  // the owner's role among others
      {rows({"a", "b"}), owner, "a", 2, 1},       // an admin looking: not themselves
      {rows({"a"}), std::nullopt, "a", 1, 0},     // the owner's row not loaded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(staffCountWithoutOwner(c.staff, c.owner), c.staffCount) << idsOf(c.staff);
    EXPECT_EQ(otherStaffCount(c.staff, c.owner, c.me), c.otherStaff) << idsOf(c.staff);
  }
}

TEST_F(DashboardStoreTest, TheChecklistShowsUntilTheRequiredStepsAreDoneAndStaysDismissedPerGym) {
  person("owner", "Olga Owner");
  membership("owner", "owner", "active");
  dashboard->open(kGym);
  Json s = dashboard->snapshot();
  // The owner's own membership completes no step, not even the staff one, so a new gym starts at 0
  // of 4.
  EXPECT_TRUE(s["checklist"]["show"]);
  EXPECT_EQ(s["checklist"]["progress"], "0 of 4 done");
  EXPECT_EQ(s["checklist"]["steps"][3]["text"], "Invite staff · optional");

  // The series, the member and the plan complete one step each, giving 3 of 4. The series is
  // switched off and still counts, so the step asks whether a series exists, not whether it is
  // running.
  series();
  member("ana");
  plan("ana", "2024-03-20", 20, "EUR");
  // The rows were written behind the stores' backs, so the page has to be opened again to load
  // them.
  dashboard->open(kGym);
  s = dashboard->snapshot();
  EXPECT_EQ(s["checklist"]["completedCount"], 3);
  EXPECT_TRUE(s["checklist"]["requiredComplete"]);
  EXPECT_FALSE(s["checklist"]["show"]) << "the optional staff step does not keep it open";

  dashboard->dismissChecklist(kGym);
  EXPECT_EQ(prefs[setupChecklistKey(kGym)], "true");
  // The key is spelled out in full so that a change to its form fails here; under a new key,
  // dismissals stored earlier would no longer be found and the checklist would return.
  EXPECT_EQ(setupChecklistKey(kGym), "brinvola-gym-desktop-setup-checklist-dismissed:g1");
  build();  // a restart reads the stored dismissal; another gym has its own
  dashboard->open(kGym);
  EXPECT_TRUE(dashboard->dismissed(kGym));
  EXPECT_FALSE(dashboard->dismissed("g2"));
}

// Preferences are a convenience, so an exception from either callback must not leave open() or
// dismissChecklist().
TEST_F(DashboardStoreTest, FailingPreferenceReadsAndWritesNeverStopThePage) {
  person("owner", "Olga Owner");
  membership("owner", "owner", "active");
  // A true value is stored on purpose: the checklist can show below only if the failed read is
  // caught and treated as no dismissal.
  prefs[setupChecklistKey(kGym)] = "true";
  failReads = true;
  dashboard->open(kGym);
  EXPECT_TRUE(dashboard->snapshot()["checklist"]["show"]) << "an unreadable dismissal counts as not dismissed";
  // Reads are still failing too, so the checklist can be hidden afterwards only through what the
  // dashboard remembers in memory.
  failWrites = true;
  dashboard->dismissChecklist(kGym);
  EXPECT_FALSE(dashboard->snapshot()["checklist"]["show"]) << "hidden for the page's life";
}

// The first figure of 0 is the baseline: the owner alone is not counted. The rows added later are
// written straight to the database, as a pull would do, so they stay invisible until something
// reloads the stores.
TEST_F(DashboardStoreTest, ASyncCycleReloadsTheSourcesOnlyWhileThePageIsOpen) {
  person("owner", "Olga Owner");
  membership("owner", "owner", "active");
  dashboard->open(kGym);
  EXPECT_EQ(figure(dashboard->snapshot(), "staff")["value"], 0);

  // A pull brings a trainer and a series with this week's class.
  person("tina", "Tina");
  membership("tina", "trainer", "active");
  // Day 3 is Thursday, which is 2024-03-21, today on the device. The series is active, so the
  // refresh has to create today's class before it can count it.
  raw().execute(
      "INSERT INTO gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min, is_active, "
      "class_type, created_at, updated_at) VALUES ('t2', 'g1', 'Row', 3, '20:00', 30, 1, 'group', 0, 0)");
  dashboard->refreshAfterCycle();
  Json s = dashboard->snapshot();
  EXPECT_EQ(figure(s, "staff")["value"], 1);
  EXPECT_EQ(figure(s, "classesToday")["value"], 1) << "this week's class of the new series is made and counted";

  // Once the page is closed, the refresh does nothing. The figure stays at 1; a reload would count
  // tom as well and give 2.
  dashboard->close();
  person("tom", "Tom");
  membership("tom", "trainer", "active");
  dashboard->refreshAfterCycle();
  EXPECT_EQ(figure(dashboard->snapshot(), "staff")["value"], 1);
}

// The pending client would give an admin something to attend to, so the hidden panel shows that
// first the missing load and then the role keeps it away, not a lack of data.
TEST_F(DashboardStoreTest, OnlyAdminsSeeTheirWidgetsAndNothingShowsBeforeTheFirstLoad) {
  member("carla", "pending");
  Json s = dashboard->snapshot();
  EXPECT_FALSE(s["dataReady"]);
  EXPECT_FALSE(s["attention"]["show"]);
  EXPECT_FALSE(s["checklist"]["show"]);

  // The dashboard reads the role through a callback, so the change applies without a rebuild. A
  // trainer is left with a single figure, today's classes.
  role = "trainer";
  dashboard->open(kGym);
  s = dashboard->snapshot();
  ASSERT_EQ(s["figures"].size(), 1u);
  EXPECT_EQ(s["figures"][0]["key"], "classesToday");
  EXPECT_FALSE(s["attention"]["show"]);
  EXPECT_FALSE(s["checklist"]["show"]);
  EXPECT_TRUE(s["expiring"].empty());
}

// Calls the rules directly on rows built in memory, without a database or stores, so the dates
// passed in are the only clock involved.
TEST(DashboardRules, OverdueAmountsAreSummedPerCurrencyAndSortedByCode) {
  auto overdue = [](const char* currency, double amount, const char* cycleStart) {
    RosterRow row;
    row.paymentStatus = "overdue";
    row.billing.emplace();
    row.billing->amount = amount;
    row.billing->currency = currency;
    row.billing->period = "monthly";
    row.billing->cycleStart = cycleStart;
    return row;
  };
  RosterRow noPlan;
  // An overdue row without billing still counts as a member, giving 4, but adds no amount. The
  // summary has to test for billing before it reads it.
  noPlan.paymentStatus = "overdue";
  const std::vector<RosterRow> clients = {overdue("USD", 5.5, "2024-03-01"), overdue("EUR", 10, "2024-03-01"),
                                          overdue("EUR", 0.1, "2024-02-01"), noPlan};
  const AttentionSummary a = computeAttention(clients, {}, "2024-03-20", "2024-03-20");
  EXPECT_EQ(a.overdueMembers, 4);
  ASSERT_EQ(a.overdueByCurrency.size(), 2u);
  EXPECT_EQ(a.overdueByCurrency[0].currency, "EUR");
  // One cycle of 10 plus two cycles of 0.1, begun on 02-01 and 03-01, makes 10.2. Neither 0.1 nor
  // 10.2 is exact in binary, so the check allows for rounding.
  EXPECT_DOUBLE_EQ(a.overdueByCurrency[0].amount, 10.2);
  EXPECT_EQ(a.overdueByCurrency[1].currency, "USD");
  EXPECT_EQ(rules::formatMoneyList(a.overdueByCurrency, "en-US"), "€10.20 + $5.50");
  EXPECT_EQ(rules::formatMoneyList({{10, "EUR"}, {5, "XX1"}}, "en-US"), "") << "no amount when one cannot be shown";
}

// Both formatters return input they cannot read unchanged, so the page shows the raw text instead
// of failing or going blank.
TEST(DashboardRules, ClassDaysAndTimesAreFormattedOrLeftAsTheyCame) {
  // A timestamp is shown by its date part. Month 13 has the right shape but is no date, so it
  // comes back as it was, as does an empty string.
  const std::pair<const char*, const char*> days[] = {{"2024-03-21", "Thu, Mar 21"},
                                                      {"2024-03-21T10:00:00Z", "Thu, Mar 21"},
                                                      {"2024-13-01", "2024-13-01"},
                                                      {"soon", "soon"},
                                                      {"", ""}};
  for (auto [in, out] : days) EXPECT_EQ(formatClassDay(in, "en-US"), out) << in;
  // The locale changes the order and punctuation as well as the names: the day number comes before
  // the month and the comma goes.
  EXPECT_EQ(formatClassDay("2024-03-21", "it-IT"), "gio 21 mar");
  // Seconds and a fraction are cut off when well formed. A one-digit hour, a one-digit second or a
  // dot with no digits after it makes the whole text unreadable, so it is returned in full and not
  // cut to five characters.
  const std::pair<const char*, const char*> times[] = {{"07:05", "07:05"},        {"07:05:30", "07:05"},
                                                       {"07:05:30.250", "07:05"}, {"7:05", "7:05"},
                                                       {"07:05:3", "07:05:3"},    {"07:05:30.", "07:05:30."},
                                                       {"noon", "noon"}};
  for (auto [in, out] : times) EXPECT_EQ(formatClassTime(in), out) << in;
}

}  // namespace
}  // namespace gym::stores::test
