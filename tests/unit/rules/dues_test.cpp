/*
 * Checks how dues are scheduled and judged: the due dates a plan walks through, what is owed on a
 * given day, and the single status shown for a member. Due dates are counted from the cycle start,
 * and paidThrough records how far payments have moved the current one. computeDuesState turns a
 * plan and a day into a state with its arrears, and paymentStatusFor puts membership and expiry
 * checks ahead of that result. Days are passed in as ISO keys, so no test reads a clock.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "rules/dates.hpp"
#include "rules/dues.hpp"

namespace gym::rules {
namespace {

// The defaults describe an active plan that has never been paid, so its current due date is the
// cycle start. Tests override only what they are about.
DuesPlan plan(std::string period, std::string cycleStart, double amount = 10,
              std::optional<std::string> paidThrough = std::nullopt, std::string status = "active") {
  DuesPlan p;
  p.amount = amount;
  p.period = std::move(period);
  p.cycleStart = std::move(cycleStart);
  p.paidThrough = std::move(paidThrough);
  p.status = std::move(status);
  return p;
}

// Paying one period at a time from the cycle start walks the anchored due dates.
struct ScheduleCase {
  const char* period;
  const char* cycleStart;
  std::vector<std::string> dueDates;  // the successive values of the current due date
};

// Each date is clamped from the original anchor day, not from the previous due date. A plan from
// 31 January is due on 29 February and then 31 March; stepping from the clamped date would drift
// to 29 March and stay there.
TEST(DuesSchedule, SuccessivePaymentsFollowTheAnchoredDueDates) {
  const std::vector<ScheduleCase> cases = {
      {"monthly", "2024-01-31", {"2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30", "2024-05-31"}},
      {"quarterly", "2023-11-30", {"2023-11-30", "2024-02-29", "2024-05-30", "2024-08-30"}},
      {"yearly", "2024-02-29", {"2024-02-29", "2025-02-28", "2026-02-28", "2027-02-28", "2028-02-29"}},
      {"weekly", "2024-12-30", {"2024-12-30", "2025-01-06", "2025-01-13"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.period) + " from " + c.cycleStart);
    DuesPlan p = plan(c.period, c.cycleStart);
    // The check comes before the payment, so pass i sees the plan after i payments, and pass 0
    // sees the cycle start itself.
    for (std::size_t i = 0; i < c.dueDates.size(); ++i) {
      EXPECT_EQ(currentDueDate(p), c.dueDates[i]) << "after " << i << " payments";
      // Reaches the same date in one jump from the anchor, so paying step by step and counting
      // periods must agree.
      EXPECT_EQ(addPeriods(c.cycleStart, c.period, static_cast<long long>(i)), c.dueDates[i]);
      // The new value has to be stored back in the plan, or the next pass would see the same due
      // date again.
      p.paidThrough = advancePaidThrough(p);
    }
  }
}

// Clamping applies to the month finally reached, not to each step on the way: four years from 29
// February 2024 is 29 February again, although the years between have no such day. Negative counts
// go backwards under the same rule.
TEST(DuesSchedule, AddPeriodsClampsAndRollsYears) {
  struct Case {
    const char* day;
    const char* period;
    long long n;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"2023-01-31", "monthly", 1, "2023-02-28"},   {"2024-01-31", "monthly", 1, "2024-02-29"},
      {"2024-03-31", "monthly", -1, "2024-02-29"},  {"2024-01-15", "monthly", -1, "2023-12-15"},
      {"2024-11-30", "quarterly", 1, "2025-02-28"}, {"2024-12-30", "weekly", 1, "2025-01-06"},
      {"2025-01-06", "weekly", -1, "2024-12-30"},   {"2024-02-29", "yearly", 4, "2028-02-29"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(addPeriods(c.day, c.period, c.n), c.expected) << c.day << " " << c.period << " " << c.n;
}

TEST(DuesSchedule, NextDueAfterNeverReturnsTheCycleStartItself) {
  // From before the cycle start the answer is the start plus one period.
  EXPECT_EQ(nextDueAfter("2024-03-10", "monthly", "2024-01-01"), "2024-04-10");
  EXPECT_EQ(nextDueAfter("2024-03-10", "weekly", "2024-03-01"), "2024-03-17");
  EXPECT_EQ(nextDueAfter("2024-03-10", "yearly", "2020-06-01"), "2025-03-10");
  // From a day between due dates it snaps to the anchor, not to from + period.
  EXPECT_EQ(nextDueAfter("2024-01-31", "monthly", "2024-02-10"), "2024-03-31");
  // The result is one period past the first due date that follows the given day: from 3 January, 8
  // January is passed over and 15 January returned. The monthly case above likewise passes over 29
  // February.
  EXPECT_EQ(nextDueAfter("2024-01-01", "weekly", "2024-01-03"), "2024-01-15");
}

// The cases the backend's schedule runs too, so that the desk's mirror and the
// backend's payments agree.
TEST(DuesSchedule, SharedVectorsAgreeWithTheBackendSchedule) {
  // If the file cannot be opened, parse() throws on the empty input and the test fails instead of
  // passing unnoticed.
  std::ifstream in(std::string(GYM_SOURCE_DIR) + "/tests/vectors/dues_next_due.json");
  const auto vectors = nlohmann::json::parse(in);
  // An empty list would let the loop below succeed without comparing anything.
  ASSERT_FALSE(vectors.at("cases").empty());
  for (const auto& c : vectors.at("cases")) {
    const std::string cycleStart = c.at("cycleStart"), period = c.at("period"), from = c.at("from");
    EXPECT_EQ(nextDueAfter(cycleStart, period, from), c.at("expected").get<std::string>())
        << period << " from " << cycleStart << " after " << from;
  }
}

// The calls throw for an unreal day, an unknown period and an empty cycle start. isDuesPeriod lets
// a caller test a period without an exception.
TEST(DuesSchedule, BadInputIsRefused) {
  EXPECT_THROW(addPeriods("2024-02-30", "monthly", 1), RangeError);
  EXPECT_THROW(addPeriods("2024-01-01", "daily", 1), RangeError);
  EXPECT_THROW(nextDueAfter("", "monthly", "2024-01-01"), RangeError);
  EXPECT_FALSE(isDuesPeriod("fortnightly"));
  EXPECT_TRUE(isDuesPeriod("quarterly"));
}

TEST(DuesState, StatesAndAmountsOwed) {
  struct Case {
    const char* name;
    DuesPlan plan;
    const char* today;
    DuesState expected;
  };
  // Arrears count the due dates already reached: 15 January, February and March by 20 March make 3
  // periods, and 3 × 33.33 is 99.99. A plan whose first due date is today owes nothing yet. A
  // paused plan keeps its due date but counts no arrears. The plan from 1900 is thousands of weeks
  // behind, so the count stops at 1000, the amount follows the capped count, and countCapped marks
  // both as a minimum.
  const std::vector<Case> cases = {
      {"three months behind",
       plan("monthly", "2024-01-15", 33.33),
       "2024-03-20",
       {"overdue", "2024-01-15", 3, 99.99, false}},
      {"due today", plan("monthly", "2024-01-15", 33.33), "2024-01-15", {"dueToday", "2024-01-15", 0, 0, false}},
      {"day before", plan("monthly", "2024-01-15", 33.33), "2024-01-14", {"upToDate", "2024-01-15", 0, 0, false}},
      {"cent rounding", plan("weekly", "2024-01-01", 0.1), "2024-01-16", {"overdue", "2024-01-01", 3, 0.3, false}},
      {"paid ahead",
       plan("monthly", "2024-01-15", 20, "2024-04-15"),
       "2024-03-20",
       {"upToDate", "2024-04-15", 0, 0, false}},
      {"paused far behind",
       plan("weekly", "2020-01-01", 50, std::nullopt, "paused"),
       "2024-03-20",
       {"paused", "2020-01-01", 0, 0, false}},
      {"never paid since 1900",
       plan("weekly", "1900-01-01", 1),
       "2024-03-20",
       {"overdue", "1900-01-01", 1000, 1000, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DuesState s = computeDuesState(c.plan, c.today);
    EXPECT_EQ(s.state, c.expected.state);
    EXPECT_EQ(s.nextDueDate, c.expected.nextDueDate);
    EXPECT_EQ(s.periodsOwed, c.expected.periodsOwed);
    // Allows a few units in the last place, since sums such as 3 × 0.1 are not exact in binary.
    EXPECT_DOUBLE_EQ(s.amountOwed, c.expected.amountOwed);
    EXPECT_EQ(s.countCapped, c.expected.countCapped);
  }
}

// Pausing only hides arrears. Since neither the cycle start nor paidThrough moves, the due dates
// from 10 January to 10 May all count on resuming: 5 × 25 is 125.
TEST(DuesState, ResumingAPausedPlanShowsTheWholeArrears) {
  DuesPlan p = plan("monthly", "2024-01-10", 25, std::nullopt, "paused");
  EXPECT_EQ(computeDuesState(p, "2024-06-01").state, "paused");
  p.status = "active";
  const DuesState s = computeDuesState(p, "2024-06-01");
  EXPECT_EQ(s.state, "overdue");
  EXPECT_EQ(s.periodsOwed, 5);
  EXPECT_DOUBLE_EQ(s.amountOwed, 125);
}

// The result is the first day minus the second, so it is negative when the first is earlier. 2024
// is a leap year, hence 2 and 366.
TEST(DuesState, DaysBetweenCountsCalendarDays) {
  EXPECT_EQ(daysBetween("2024-03-01", "2024-02-28"), 2);
  EXPECT_EQ(daysBetween("2024-02-28", "2024-03-01"), -2);
  EXPECT_EQ(daysBetween("2025-01-01", "2024-01-01"), 366);
}

TEST(PaymentStatus, DecidedInOrder) {
  const long long now = 1'710'000'000'000;
  // With three due dates passed by 20 March, this plan would read as overdue, so any other answer
  // for it shows that an earlier check won.
  const DuesPlan overdue = plan("monthly", "2024-01-15");
  struct Case {
    const char* name;
    const char* membership;
    // Epoch milliseconds, compared with now. The expiry instant itself already counts as expired,
    // and an empty value sets no limit.
    std::optional<long long> expiresAt;
    // Null means the member has no plan. The pointer is borrowed, so the plan must outlive the
    // table.
    const DuesPlan* plan;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"pending beats a plan", "pending", std::nullopt, &overdue, "pending"},
      {"inactive", "inactive", std::nullopt, &overdue, "inactive"},
      {"expires exactly now", "active", now, &overdue, "inactive"},
      {"expires later", "active", now + 1, &overdue, "overdue"},
      {"no plan", "active", std::nullopt, nullptr, "noPlan"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paymentStatusFor(c.membership, c.expiresAt, c.plan, "2024-03-20", now), c.expected) << c.name;
}

}  // namespace
}  // namespace gym::rules
