#pragma once
// Dues plan schedule: due dates anchored on the cycle start, the state of a
// plan on a given day and what is owed. Everything works on calendar-day
// strings ("YYYY-MM-DD"): no time of day and no zone.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace gym::rules {

inline constexpr int kDuesOverdueCap = 1000;

// "weekly", "monthly", "quarterly" or "yearly".
bool isDuesPeriod(std::string_view period);

struct DuesPlan {
  std::string id;
  std::string gymId;
  std::string profileId;
  double amount = 0;
  std::string currency = "USD";
  std::string period = "monthly";
  std::string cycleStart;
  std::optional<std::string> paidThrough;
  std::string status = "active";  // "active" | "paused"
  std::string createdAt;
  std::string updatedAt;
};

struct DuesState {
  std::string state;  // "paused" | "upToDate" | "dueToday" | "overdue"
  std::string nextDueDate;
  int periodsOwed = 0;
  double amountOwed = 0;
  bool countCapped = false;
  bool operator==(const DuesState&) const = default;
};

// The day n periods after `day` (n may be negative); month-based periods clamp
// the day to the length of the target month. Throws RangeError for a bad day
// or an unknown period.
std::string addPeriods(std::string_view day, std::string_view period, long long n);

// The first anchored due date (cycleStart + k periods, k >= 1) on or after
// `from` + one period.
std::string nextDueAfter(std::string_view cycleStart, std::string_view period, std::string_view from);

// paidThrough, else cycleStart.
std::string currentDueDate(const DuesPlan& plan);

// The plan's paidThrough after one more payment.
std::string advancePaidThrough(const DuesPlan& plan);

DuesState computeDuesState(const DuesPlan& plan, std::string_view todayIso);

// Whole days from b to a (negative when a is earlier).
long long daysBetween(std::string_view a, std::string_view b);

// A member's payment status for the roster, decided in order: a pending
// membership, an inactive or expired one, the plan's dues state, no plan.
// `expiresAtMs` is the membership's expiry instant, if any.
std::string paymentStatusFor(std::string_view membershipStatus, std::optional<long long> expiresAtMs,
                             const DuesPlan* plan, std::string_view todayIso, long long nowMs);

}  // namespace gym::rules
