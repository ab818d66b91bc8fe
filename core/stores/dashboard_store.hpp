#pragma once
// The dashboard store `dashboardStore`: what the home page shows of the active
// gym, composed from the member, staff, class and finance stores (it reads
// their state and loads them; it keeps no data of its own) plus the set-up
// checklist's dismissal, kept per gym in the preference file.
//
// Every figure, label and format is decided here; the page renders them.
// Members and staff are counted as their rosters show them: the owner's row is
// never a staff row (even when the owner also holds a staff role), and only
// active memberships are listed as expiring.
//
// Page commands ("plugin:dashboardStore|<op>"): open {gymId} (fixes the page's
// instant, loads every source and the checklist), close (the page left),
// dismissChecklist {gymId}, snapshot.
// State: "store://dashboardStore" {gymId, dataReady, widgets, welcome,
// subtitle, figures, attention, checklist, upcoming, expiring}.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "rules/class_series.hpp"
#include "rules/money.hpp"
#include "stores/role_rules.hpp"
#include "stores/staff_store.hpp"
#include "stores/store_context.hpp"

namespace gym::bridge {
class Router;
}

namespace gym::stores {

using Json = nlohmann::json;

class ClientStore;
struct RosterRow;
class ClassStore;
class FinanceStore;

inline constexpr const char* kDashboardStoreEvent = "store://dashboardStore";
inline constexpr std::int64_t kExpiringWindowMs = 10'080LL * 60'000;
inline constexpr std::size_t kDashboardListSize = 5;

// The preference key of a gym's checklist dismissal ("true" when dismissed).
std::string setupChecklistKey(std::string_view gymId);

struct AttentionSummary {
  int pendingApprovals = 0;
  int overdueMembers = 0;
  int dueTodayMembers = 0;
  int emptyClassesToday = 0;
  // One entry per currency, sorted by code, each rounded to cents.
  std::vector<rules::MoneyAmount> overdueByCurrency;
  bool any() const { return pendingApprovals + overdueMembers + dueTodayMembers + emptyClassesToday > 0; }
};
// `clients` are the member store's rows; an overdue member with a dues plan
// adds what the plan owes on `duesTodayIso` (the gym's day) in its currency.
AttentionSummary computeAttention(const std::vector<RosterRow>& clients,
                                  const std::vector<rules::ClassInstance>& instances, std::string_view todayIso,
                                  std::string_view duesTodayIso);

struct SetupStep {
  std::string key;
  bool done = false;
  bool optional = false;
};
struct SetupChecklist {
  std::vector<SetupStep> steps;  // timetable, member, dues, staff
  int completedCount = 0;
  bool requiredComplete = false;
};
SetupChecklist buildSetupChecklist(int templateCount, int memberCount, int membersWithDuesCount, int otherStaffCount);
bool shouldShowSetupChecklist(bool isGymAdmin, bool dismissed, bool requiredComplete, bool dataReady);

// The first ten characters as a day: short weekday, day and short month in the
// locale; anything else comes back unchanged.
std::string formatClassDay(std::string_view dateKey, std::string_view locale);
// "HH:MM" of "HH:MM", "HH:MM:SS" or "HH:MM:SS.fff"; anything else unchanged.
std::string formatClassTime(std::string_view time);

// The staff store's rows that are not the owner's person (the roster shows
// the owner once, with any other role merged in).
int staffCountWithoutOwner(const std::vector<StaffRow>& staff, const std::optional<StaffRow>& owner);
// Of those, the rows that are not `profileId`'s either.
int otherStaffCount(const std::vector<StaffRow>& staff, const std::optional<StaffRow>& owner,
                    const std::optional<std::string>& profileId);

// Active memberships whose expiry falls from `nowMs` to `nowMs` + 7 days, both
// ends included, earliest first.
struct ExpiringMember {
  const RosterRow* row;
  std::int64_t expiresAtMs;
};
std::vector<ExpiringMember> expiringMemberships(const std::vector<RosterRow>& clients, std::int64_t nowMs);

// What the dashboard reads besides the stores.
struct DashboardSources {
  ClientStore& clients;
  StaffStore& staff;
  ClassStore& classes;
  FinanceStore& finances;
  // The active gym's record (none without one) and the role held there.
  std::function<std::optional<db::Gym>()> activeGym;
  std::function<Role()> activeRole;
  // The signed-in user's profile record (none before it loaded).
  std::function<std::optional<db::Profile>()> profile;
  // The preference file; both may throw.
  std::function<std::optional<std::string>(const std::string& key)> readPreference;
  std::function<void(const std::string& key, const std::string& value)> writePreference;
};

class DashboardStore {
 public:
  using Publish = std::function<void(const Json& snapshot)>;

  DashboardStore(StoreContext context, DashboardSources sources, Publish publish = {});

  Json snapshot() const;

  // The page opened (or the gym changed): fixes the page's instant and today,
  // loads the checklist state and every source; a failing source is logged and
  // the figures show what the stores hold.
  void open(const std::string& gymId);
  // The page left: sync cycles no longer reload the sources.
  void close();
  void dismissChecklist(const std::string& gymId);
  // Publishes the figures again (after a language change).
  void refresh() const;
  // After a sync cycle, while the page is open: loads the sources again, so
  // that what the cycle brought (a first pull, other devices' edits) shows.
  void refreshAfterCycle();
  void reset();

  bool dismissed(const std::string& gymId) const;

 private:
  void loadChecklist(const std::string& gymId);
  void loadSources(const std::string& gymId, bool adminKpis);
  void publish() const;

  StoreContext context_;
  DashboardSources sources_;
  Publish publish_;
  std::string gymId_;
  std::string bootedGymId_;
  bool open_ = false;
  std::int64_t openedAtMs_ = 0;
  std::string todayLocal_;
  std::map<std::string, bool> dismissedByGym_;
  std::map<std::string, bool> loadedByGym_;
};

void exposeDashboardStore(bridge::Router& router, boost::asio::any_io_executor executor,
                          std::shared_ptr<DashboardStore> store);

}  // namespace gym::stores
