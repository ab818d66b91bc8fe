/*
 * Computes due dates by counting whole periods from a fixed cycle start, and derives from them
 * what a plan owes on a given day. Day keys are parsed into civil dates for the arithmetic and
 * formatted back, while comparisons are made on the text itself. The overdue count walks from one
 * due date to the next through the same anchored step that records a payment, so both follow one
 * schedule. No state is kept between calls.
 */
#include "rules/dues.hpp"

#include <algorithm>
#include <cmath>

#include "rules/dates.hpp"

namespace gym::rules {
namespace {

CivilDate dayOrThrow(std::string_view day) {
  auto parsed = parseDateKey(day);
  if (!parsed) throw RangeError("Invalid date key: " + std::string(day));
  return *parsed;
}

// Months per period; 0 for weekly. Throws for an unknown period.
int monthsPerPeriod(std::string_view period) {
  if (period == "weekly") return 0;
  if (period == "monthly") return 1;
  if (period == "quarterly") return 3;
  if (period == "yearly") return 12;
  throw RangeError("Invalid dues period: " + std::string(period));
}

// C++ division truncates toward zero, so -1 / 12 is 0; this gives -1, which puts a month before
// January in the previous year.
long long floorDiv(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int monthLength(long long year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool isDuesPeriod(std::string_view period) {
  return period == "weekly" || period == "monthly" || period == "quarterly" || period == "yearly";
}

std::string addPeriods(std::string_view day, std::string_view period, long long n) {
  const CivilDate date = dayOrThrow(day);
  const int months = monthsPerPeriod(period);
  if (months == 0) return formatDateKey(civilFromDays(daysFromCivil(date) + n * 7));
  // Months count from 0 here, so January plus one month is m = 1: year offset 0, month 2. A day of
  // 31 is then clamped to 28 or 29.
  const long long m = date.month - 1 + static_cast<long long>(months) * n;
  const long long year = date.year + floorDiv(m, 12);
  const int month = static_cast<int>(((m % 12) + 12) % 12) + 1;
  const int dayOfMonth = std::min(date.day, monthLength(year, month));
  return formatDateKey(CivilDate{static_cast<int>(year), month, dayOfMonth});
}

std::string nextDueAfter(std::string_view cycleStart, std::string_view period, std::string_view from) {
  const CivilDate start = dayOrThrow(cycleStart);
  const int months = monthsPerPeriod(period);
  const std::string target = addPeriods(from, period, 1);
  const CivilDate targetDate = dayOrThrow(target);
  long long k = 0;
  if (months == 0) {
    k = floorDiv(daysFromCivil(targetDate) - daysFromCivil(start), 7);
  } else {
    // Days are ignored, so k is only an estimate that the loops below correct. From a start of
    // 2023-01-15 and a target of 2023-02-28, k = 1 gives 02-15, which is too early, so k becomes 2
    // and the answer is 2023-03-15.
    const long long monthDiff = (static_cast<long long>(targetDate.year) * 12 + targetDate.month) -
                                (static_cast<long long>(start.year) * 12 + start.month);
    k = floorDiv(monthDiff, months);
  }
  if (k < 1) k = 1;
  // Day keys have four-digit years, so text order is date order.
  while (addPeriods(cycleStart, period, k) < target) ++k;
  while (k > 1 && addPeriods(cycleStart, period, k - 1) >= target) --k;
  // Counting from cycleStart, not from the last due date, keeps the original day: a monthly plan
  // started on 01-31 is due on 02-29 in a leap year, then on 03-31 again.
  return addPeriods(cycleStart, period, k);
}

std::string currentDueDate(const DuesPlan& plan) { return plan.paidThrough ? *plan.paidThrough : plan.cycleStart; }

std::string advancePaidThrough(const DuesPlan& plan) {
  return nextDueAfter(plan.cycleStart, plan.period, currentDueDate(plan));
}

DuesState computeDuesState(const DuesPlan& plan, std::string_view todayIso) {
  const std::string due = currentDueDate(plan);
  // A paused plan returns before its dates are parsed, so a malformed day does not throw here.
  if (plan.status == "paused") return {"paused", due, 0, 0, false};
  dayOrThrow(due);
  dayOrThrow(todayIso);
  if (due > todayIso) return {"upToDate", due, 0, 0, false};
  if (due == todayIso) return {"dueToday", due, 0, 0, false};
  int count = 0;
  std::string d = due;
  // Today's own due date is not counted. Weekly from 2024-01-01 with today 2024-01-15 counts 01-01
  // and 01-08, so 2 periods are owed. The cap bounds the work for very old dates.
  while (d < todayIso && count < kDuesOverdueCap) {
    ++count;
    d = nextDueAfter(plan.cycleStart, plan.period, d);
  }
  // Nearest cent, halves up; removes the floating-point error of count * amount.
  const double owed = std::floor(count * plan.amount * 100.0 + 0.5) / 100.0;
  return {"overdue", due, count, owed, count >= kDuesOverdueCap};
}

long long daysBetween(std::string_view a, std::string_view b) {
  return static_cast<long long>(daysFromCivil(dayOrThrow(a)) - daysFromCivil(dayOrThrow(b)));
}

std::string paymentStatusFor(std::string_view membershipStatus, std::optional<long long> expiresAtMs,
                             const DuesPlan* plan, std::string_view todayIso, long long nowMs) {
  if (membershipStatus == "pending") return "pending";
  // Expiry is inclusive: a membership whose expiry instant equals nowMs is already inactive.
  if (membershipStatus == "inactive" || (expiresAtMs && *expiresAtMs <= nowMs)) return "inactive";
  if (plan) return computeDuesState(*plan, todayIso).state;
  return "noPlan";
}

}  // namespace gym::rules
