/*
 * Composes the home page's JSON from the member, staff, class and finance stores. The store itself
 * keeps only the opened gym, the instant it was opened and the checklist dismissals. open() fixes
 * that instant, reads the dismissal and publishes what the stores already hold, then loads the
 * sources and publishes again; snapshot() reports dataReady only once that load has run for the
 * gym that is still active. The free functions ahead of the store work out counts, labels and
 * lists from plain arguments, and snapshot() turns their results into JSON. After a sync cycle
 * refreshAfterCycle() repeats the load, but only while the page is open on the active gym.
 */
#include "stores/dashboard_store.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <spdlog/spdlog.h>

#include "bridge/commands.hpp"
#include "bridge/router.hpp"
#include "i18n/i18n.hpp"
#include "rules/dates.hpp"
#include "rules/dues.hpp"
#include "stores/class_store.hpp"
#include "stores/client_store.hpp"
#include "stores/finance_store.hpp"
#include "stores/staff_store.hpp"
#include "util/error.hpp"

namespace gym::stores {
namespace {

// Part of the saved preference key: with another text here, dismissals already stored would no
// longer be found and the checklist would come back.
constexpr const char* kChecklistKeyPrefix = "brinvola-gym-desktop-setup-checklist-dismissed:";
// Sent to the page as the total beside completedCount, so it has to equal the number of steps
// buildSetupChecklist() lists.
constexpr int kChecklistSteps = 4;

std::string textOf(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
  return obj[key].get<std::string>();
}

// A text field of a record that may be missing; empty when either is.
template <class R>
std::string textOf(const std::optional<R>& record, std::optional<std::string> R::*field) {
  // A missing record and a missing field both become the empty string, so callers need one test:
  // an empty gym id means there is no active gym.
  return record ? ((*record).*field).value_or("") : std::string();
}

// Takes the noise out of summed doubles: 0.1 + 0.2 gives 0.30000000000000004, which comes back as
// 0.3. Halves round away from zero.
double roundToCents(double amount) { return std::round(amount * 100.0) / 100.0; }

// Every loaded week's instances, by date then start time.
std::vector<rules::ClassInstance> allInstances(const ClassStore& classes) {
  std::vector<rules::ClassInstance> all;
  for (const auto& [week, instances] : classes.instancesByWeek())
    all.insert(all.end(), instances.begin(), instances.end());
  // Comparing the joined text puts the date first only while the dates have equal length. The sort
  // is stable, so classes with the same date and start keep the order in which the weeks delivered
  // them.
  std::stable_sort(all.begin(), all.end(), [](const rules::ClassInstance& a, const rules::ClassInstance& b) {
    return a.date + a.startTime < b.date + b.startTime;
  });
  return all;
}

// The date text may be longer than a day; its first ten characters are what is compared with a day
// key.
std::string dayOf(const rules::ClassInstance& instance) { return instance.date.substr(0, 10); }

}  // namespace

std::string setupChecklistKey(std::string_view gymId) { return kChecklistKeyPrefix + std::string(gymId); }

// Each roster row counts under one status at most, and statuses other than these three are passed
// over. The two days are separate inputs: todayIso picks the classes, duesTodayIso settles what an
// overdue plan owes.
AttentionSummary computeAttention(const std::vector<RosterRow>& clients,
                                  const std::vector<rules::ClassInstance>& instances, std::string_view todayIso,
                                  std::string_view duesTodayIso) {
  AttentionSummary summary;
  std::map<std::string, double> owed;
  for (const auto& row : clients) {
    const std::string& status = row.paymentStatus;
    if (status == "pending") {
      ++summary.pendingApprovals;
    } else if (status == "dueToday") {
      ++summary.dueTodayMembers;
    } else if (status == "overdue") {
      ++summary.overdueMembers;
      // An overdue member without a billing record is still counted but adds no amount. With two
      // overdue members, one of them owing 30 USD, the summary says 2 members and 30 USD.
      if (row.billing) {
        const rules::DuesPlan plan = duesPlanFromRecord(duesPlanRecord(*row.billing));
        owed[plan.currency] += rules::computeDuesState(plan, duesTodayIso).amountOwed;
      }
    }
  }
  // Rounding comes after the summing, so it happens once per currency instead of once per member.
  // The map's key order is what sorts the list by currency code.
  for (const auto& [currency, amount] : owed) summary.overdueByCurrency.push_back({roundToCents(amount), currency});
  for (const auto& instance : instances)
    if (dayOf(instance) == todayIso && instance.status == "scheduled" && instance.bookedCount == 0)
      ++summary.emptyClassesToday;
  return summary;
}

// The optional staff step counts towards completedCount but cannot hold back requiredComplete.
// Counts of 2, 5, 0 and 1 give three completed steps and requiredComplete false, because dues is
// required and not done.
SetupChecklist buildSetupChecklist(int templateCount, int memberCount, int membersWithDuesCount, int otherStaffCount) {
  SetupChecklist list;
  list.steps = {{"timetable", templateCount > 0, false},
                {"member", memberCount > 0, false},
                {"dues", membersWithDuesCount > 0, false},
                {"staff", otherStaffCount > 0, true}};
  list.requiredComplete = true;
  for (const auto& step : list.steps) {
    if (step.done) ++list.completedCount;
    if (!step.optional && !step.done) list.requiredComplete = false;
  }
  return list;
}

// Waits for dataReady because counts of zero before the load would make finished steps look
// undone.
bool shouldShowSetupChecklist(bool isGymAdmin, bool dismissed, bool requiredComplete, bool dataReady) {
  return isGymAdmin && dataReady && !dismissed && !requiredComplete;
}

std::string formatClassDay(std::string_view dateKey, std::string_view locale) {
  const std::string_view day = dateKey.substr(0, std::min<std::size_t>(10, dateKey.size()));
  // Text that does not start with a valid day is returned whole, not cut to ten characters.
  if (!rules::isDateKey(day)) return std::string(dateKey);
  const std::string text = rules::formatWeekdayDayMonth(day, locale);
  // A formatter result equal to the day counts as not formatted; the full input is then returned,
  // so a longer text is not shortened.
  return text == day ? std::string(dateKey) : text;
}

// Walks the accepted shapes from short to long and gives the first five characters of each:
// "18:30:00.250" becomes "18:30". "9:30" and "18:30:5" come back as they are. Digits and
// separators are checked, not the range of hours or minutes.
std::string formatClassTime(std::string_view time) {
  auto digits = [&](std::size_t at, std::size_t n) {
    // The length test comes first so that the iterators below stay inside the text.
    if (time.size() < at + n) return false;
    return std::all_of(time.begin() + at, time.begin() + at + n, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(0, 2) || time.size() < 5 || time[2] != ':' || !digits(3, 2)) return std::string(time);
  if (time.size() == 5) return std::string(time.substr(0, 5));
  if (time[5] != ':' || !digits(6, 2)) return std::string(time);
  if (time.size() == 8) return std::string(time.substr(0, 5));
  // The text has at least nine characters here, since digits(6, 2) needs eight and exactly eight
  // has returned, so time[8] exists. The size test refuses a trailing dot, because digits() over
  // zero characters would pass.
  if (time[8] != '.' || time.size() == 9 || !digits(9, time.size() - 9)) return std::string(time);
  return std::string(time.substr(0, 5));
}

int staffCountWithoutOwner(const std::vector<StaffRow>& staff, const std::optional<StaffRow>& owner) {
  return otherStaffCount(staff, owner, std::nullopt);
}

int otherStaffCount(const std::vector<StaffRow>& staff, const std::optional<StaffRow>& owner,
                    const std::optional<std::string>& profileId) {
  // An owner without an id leaves this empty and the comparison below is skipped; otherwise each
  // staff row lacking an id would be taken for the owner.
  const std::string ownerId = owner ? owner->profile.id.value_or("") : std::string();
  int count = 0;
  for (const auto& row : staff) {
    const std::string id = row.profile.id.value_or("");
    if (!ownerId.empty() && id == ownerId) continue;
    if (profileId && id == *profileId) continue;
    ++count;
  }
  return count;
}

// The results point into `clients`, so they hold only as long as that vector is neither changed
// nor destroyed.
std::vector<ExpiringMember> expiringMemberships(const std::vector<RosterRow>& clients, std::int64_t nowMs) {
  std::vector<ExpiringMember> out;
  for (const auto& row : clients) {
    if (row.membership.status.value_or("") != "active" || !row.membership.expiresAt) continue;
    const std::int64_t at = row.membership.expiresAt->time_since_epoch().count();
    // The window is 604,800,000 ms. An expiry exactly that far after nowMs is kept, one
    // millisecond later is not, and a membership already past its expiry is left out even if its
    // status still says active.
    if (at < nowMs || at > nowMs + kExpiringWindowMs) continue;
    out.push_back({&row, at});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ExpiringMember& a, const ExpiringMember& b) { return a.expiresAtMs < b.expiresAtMs; });
  return out;
}

// ---- store ----

DashboardStore::DashboardStore(StoreContext context, DashboardSources sources, Publish publish)
    : context_(std::move(context)), sources_(std::move(sources)), publish_(std::move(publish)) {}

// Without a callback the snapshot is not built at all.
void DashboardStore::publish() const {
  if (publish_) publish_(snapshot());
}

void DashboardStore::refresh() const { publish(); }

// Only the flag falls. The gym, its instant and bootedGymId_ stay, so snapshot() goes on answering
// for the page last opened.
void DashboardStore::close() { open_ = false; }

void DashboardStore::refreshAfterCycle() {
  if (!open_ || gymId_.empty()) return;
  const std::optional<db::Gym> gym = sources_.activeGym ? sources_.activeGym() : std::nullopt;
  // The active gym may have changed since the page opened; loading gymId_ then would fill the
  // shared stores with rows of a gym nobody is looking at.
  if (textOf(gym, &db::Gym::id) != gymId_) return;
  const Role role = sources_.activeRole ? sources_.activeRole() : std::nullopt;
  // The role is read again, so a role changed by the sync decides what is loaded. The opening
  // instant is not renewed: today and the expiry window stay as open() fixed them.
  loadSources(gymId_, dashboardWidgetsForRole(role).adminKpis);
  publish();
}

void DashboardStore::reset() {
  open_ = false;
  gymId_.clear();
  bootedGymId_.clear();
  openedAtMs_ = 0;
  todayLocal_.clear();
  dismissedByGym_.clear();
  loadedByGym_.clear();
  // Publishing the cleared state makes the page drop what it showed before.
  publish();
}

bool DashboardStore::dismissed(const std::string& gymId) const {
  // A gym whose preference has not been read also answers false; loadedByGym_ is what tells the
  // two cases apart.
  auto it = dismissedByGym_.find(gymId);
  return it != dismissedByGym_.end() && it->second;
}

void DashboardStore::loadChecklist(const std::string& gymId) {
  bool dismissed = false;
  try {
    const auto stored = sources_.readPreference ? sources_.readPreference(setupChecklistKey(gymId)) : std::nullopt;
    // Only the exact text "true" dismisses; a missing preference or another value leaves the
    // checklist available.
    dismissed = stored && *stored == "true";
  } catch (const std::exception& e) {
    spdlog::warn("[setupChecklist] load failed: {}", e.what());
  }
  dismissedByGym_[gymId] = dismissed;
  // Set after a failed read too: the checklist then shows as not dismissed instead of staying
  // hidden for good.
  loadedByGym_[gymId] = true;
}

void DashboardStore::dismissChecklist(const std::string& gymId) {
  if (gymId.empty()) throw AppError(ErrorKind::TypeError, "gymId is required");
  // Memory and page change before the file is written, so the checklist disappears at once. If the
  // write fails, the dismissal lasts until loadChecklist() reads the file again at the next open()
  // of the gym.
  dismissedByGym_[gymId] = true;
  publish();
  try {
    if (sources_.writePreference) sources_.writePreference(setupChecklistKey(gymId), "true");
  } catch (const std::exception& e) {
    spdlog::warn("[setupChecklist] persist failed: {}", e.what());
  }
}

void DashboardStore::loadSources(const std::string& gymId, bool adminKpis) {
  // Each load has its own guard, so a failing store costs its own figures and the loads after it
  // still run.
  auto attempt = [&](const char* what, const std::function<void()>& load) {
    try {
      load();
    } catch (const std::exception& e) {
      spdlog::warn("[Dashboard] {} failed: {}", what, e.what());
    }
  };
  attempt("loadTemplates", [&] { sources_.classes.loadTemplates(gymId); });
  // Members, staff and finances feed figures that only this role sees; for other roles they are
  // not loaded.
  if (adminKpis) {
    attempt("loadClients", [&] { sources_.clients.loadClients(gymId); });
    attempt("loadStaff", [&] { sources_.staff.loadStaff(gymId); });
    // Categories go before transactions because loading the transactions publishes a ledger whose
    // totals and labels come from the categories in memory.
    attempt("loadCategories", [&] { sources_.finances.loadCategories(gymId); });
    attempt("loadTransactions", [&] { sources_.finances.loadTransactions(gymId, sources_.finances.currentMonth()); });
  }
  // Uses the day of the opening instant, the same one todayLocal_ holds. If this fails, the week
  // is simply loaded; if that fails too, the page shows the classes the store already has.
  try {
    sources_.classes.ensureWeekInstances(gymId, rules::localDateKey(openedAtMs_, context_.clock));
  } catch (const std::exception& e) {
    spdlog::warn("[Dashboard] class week hydration failed: {}", e.what());
    try {
      sources_.classes.loadInstancesForWeek(gymId, rules::localDateKey(openedAtMs_, context_.clock));
    } catch (const std::exception& again) {
      spdlog::warn("[Dashboard] class week load failed: {}", again.what());
    }
  }
}

void DashboardStore::open(const std::string& gymId) {
  if (gymId.empty()) throw AppError(ErrorKind::TypeError, "gymId is required");
  gymId_ = gymId;
  open_ = true;
  // Cleared even when the same gym is opened again, so dataReady is false in the first publish
  // below.
  bootedGymId_.clear();
  openedAtMs_ = context_.clock.nowMs();
  todayLocal_ = rules::localDateKey(openedAtMs_, context_.clock);
  // Must come before loadSources(), which asks the finance store for its current month when
  // loading transactions.
  sources_.finances.setCurrentMonth(openedAtMs_);
  loadChecklist(gymId);
  publish();
  const Role role = sources_.activeRole ? sources_.activeRole() : std::nullopt;
  loadSources(gymId, dashboardWidgetsForRole(role).adminKpis);
  // Set only after the loads, which makes the publish that follows the first with dataReady true.
  // Loads that failed do not prevent it.
  bootedGymId_ = gymId;
  publish();
}

Json DashboardStore::snapshot() const {
  const std::string language = context_.i18n.language();
  const std::string locale = rules::localeTag(language);
  auto t = [&](const std::string& key, const Json& values = Json::object()) { return context_.i18n.t(key, values); };

  const std::optional<db::Gym> gym = sources_.activeGym ? sources_.activeGym() : std::nullopt;
  const std::string activeGymId = textOf(gym, &db::Gym::id);
  const Role role = sources_.activeRole ? sources_.activeRole() : std::nullopt;
  const DashboardWidgets widgets = dashboardWidgetsForRole(role);
  // False as soon as another gym becomes active, until open() has run for that one.
  const bool dataReady = !activeGymId.empty() && bootedGymId_ == activeGymId;

  const std::optional<db::Profile> profile = sources_.profile ? sources_.profile() : std::nullopt;
  std::string name = textOf(profile, &db::Profile::fullName);
  if (name.empty()) name = textOf(profile, &db::Profile::email);
  const std::string gymName = textOf(gym, &db::Gym::name);

  Json out = {{"gymId", activeGymId.empty() ? Json(nullptr) : Json(activeGymId)},
              {"dataReady", dataReady},
              {"widgets",
               {{"adminKpis", widgets.adminKpis},
                {"needsAttention", widgets.needsAttention},
                {"expiringMemberships", widgets.expiringMemberships}}},
              {"welcome", t("dashboard.welcome", {{"name", name}})},
              {"subtitle", gymName.empty() ? t("navigation.dashboard") : gymName},
              {"today", todayLocal_}};

  const std::vector<RosterRow>& clients = sources_.clients.clients();
  const std::vector<rules::ClassInstance> instances = allInstances(sources_.classes);
  // Zero means the page was never opened or the store was reset; the clock's present time stands
  // in.
  const std::int64_t now = openedAtMs_ ? openedAtMs_ : context_.clock.nowMs();
  const std::string today = todayLocal_.empty() ? rules::localDateKey(now, context_.clock) : todayLocal_;

  // Figures.
  int activeClients = 0;
  // Billing records are counted whatever the membership's status; the number decides the
  // checklist's dues step.
  int withDues = 0;
  for (const auto& row : clients) {
    if (row.membership.status.value_or("") == "active") ++activeClients;
    if (row.billing) ++withDues;
  }
  const int classesToday = static_cast<int>(
      std::count_if(instances.begin(), instances.end(), [&](const auto& i) { return dayOf(i) == today; }));
  const std::string gymCurrency = textOf(gym, &db::Gym::currency);
  const std::string currency = rules::isCurrencyCode(gymCurrency) ? gymCurrency : std::string(rules::kDefaultCurrency);
  // Adds up the whole month in the gym's currency; the ledger page's filter plays no part, so
  // choosing one there leaves this balance alone.
  const LedgerTotals totals = ledgerTotals(monthTransactions(sources_.finances.transactions(),
                                                             sources_.finances.currentMonth()),
                                           sources_.finances.categories(), currency);
  std::string balanceLabel;
  if (auto text = rules::formatMoney(totals.balance, currency, locale))
    balanceLabel = *text;
  else
    balanceLabel = rules::formatDecimal(totals.balance, locale) + " " + currency;
  const std::vector<StaffRow>& staffRows = sources_.staff.staff();
  const std::optional<StaffRow>& owner = sources_.staff.owner();
  const int staffCount = staffCountWithoutOwner(staffRows, owner);

  // With resetsFilter the link carries status "all" and an empty search, so the member list opens
  // unfiltered; the other figures send null.
  auto figure = [&](const char* key, const Json& value, std::string valueLabel, const char* to, bool resetsFilter) {
    return Json{{"key", key},
                {"labelKey", std::string("dashboard.kpi.") + key},
                {"value", value},
                {"valueLabel", std::move(valueLabel)},
                {"to", to},
                {"memberFilter", resetsFilter ? Json{{"status", "all"}, {"search", ""}} : Json(nullptr)}};
  };
  Json figures = Json::array();
  if (widgets.adminKpis)
    figures.push_back(figure("activeClients", activeClients, std::to_string(activeClients), "/clients", true));
  if (widgets.adminKpis) figures.push_back(figure("staff", staffCount, std::to_string(staffCount), "/staff", false));
  // The one figure shown to every role.
  figures.push_back(figure("classesToday", classesToday, std::to_string(classesToday), "/classes", false));
  if (widgets.adminKpis) figures.push_back(figure("monthlyBalance", totals.balance, balanceLabel, "/finances", false));
  out["figures"] = std::move(figures);

  // Needs attention.
  const std::string duesToday = rules::zonedDateKey(textOf(gym, &db::Gym::timezone), now, context_.clock);
  // Classes are matched on the clock's local day and dues on the day in the gym's time zone; near
  // midnight the two can differ.
  const AttentionSummary attention = computeAttention(clients, instances, today, duesToday);
  const std::string amountLabel = rules::formatMoneyList(attention.overdueByCurrency, locale);
  Json byCurrency = Json::array();
  for (const auto& m : attention.overdueByCurrency)
    byCurrency.push_back(Json{{"currency", m.currency}, {"amount", m.amount}});
  Json rows = Json::array();
  // A count of zero adds no row, so the order of the calls below is the order of the rows the page
  // gets.
  auto row = [&](const char* key, int count, const char* tone, Json status, const char* to, std::string text) {
    if (count > 0)
      rows.push_back(Json{
          {"key", key}, {"count", count}, {"tone", tone}, {"status", status}, {"to", to}, {"text", std::move(text)}});
  };
  row("pending", attention.pendingApprovals, "warning", "pending", "/clients",
      t("dashboard.needsAttention.pending", {{"count", attention.pendingApprovals}}));
  // The amount label is empty when no overdue member has a billing record, hence the wording
  // without an amount.
  row("overdue", attention.overdueMembers, "danger", "overdue", "/clients",
      amountLabel.empty()
          ? t("dashboard.needsAttention.overdueNoAmount", {{"count", attention.overdueMembers}})
          : t("dashboard.needsAttention.overdue", {{"count", attention.overdueMembers}, {"amount", amountLabel}}));
  row("dueToday", attention.dueTodayMembers, "warning", "dueToday", "/clients",
      t("dashboard.needsAttention.dueToday", {{"count", attention.dueTodayMembers}}));
  row("emptyClasses", attention.emptyClassesToday, "muted", nullptr, "/classes",
      t("dashboard.needsAttention.emptyClasses", {{"count", attention.emptyClassesToday}}));
  out["attention"] = Json{{"show", dataReady && widgets.needsAttention && attention.any()},
                          {"pendingApprovals", attention.pendingApprovals},
                          {"overdueMembers", attention.overdueMembers},
                          {"dueTodayMembers", attention.dueTodayMembers},
                          {"emptyClassesToday", attention.emptyClassesToday},
                          {"overdueByCurrency", std::move(byCurrency)},
                          {"overdueAmountLabel", amountLabel},
                          {"rows", std::move(rows)}};

  // Set-up checklist.
  const auto me = textOf(profile, &db::Profile::id);
  // The signed-in user does not count as other staff. An unknown profile id is passed as none,
  // since an empty one would match staff rows that have no id.
  const SetupChecklist checklist = buildSetupChecklist(
      static_cast<int>(sources_.classes.templates().size()), static_cast<int>(clients.size()), withDues,
      otherStaffCount(staffRows, owner, me.empty() ? std::nullopt : std::optional<std::string>(me)));
  // count() goes first because at() throws for a gym not in the map. Until the preference is read
  // the checklist stays hidden, so a dismissed one does not flash up.
  const bool checklistLoaded = loadedByGym_.count(activeGymId) && loadedByGym_.at(activeGymId);
  Json steps = Json::array();
  for (const auto& step : checklist.steps) {
    std::string text = t("dashboard.setup.steps." + step.key);
    if (step.optional) text += " · " + t("dashboard.setup.optional");
    steps.push_back(Json{{"key", step.key}, {"done", step.done}, {"optional", step.optional}, {"text", text}});
  }
  out["checklist"] = Json{{"show", shouldShowSetupChecklist(isGymAdmin(role), dismissed(activeGymId),
                                                            checklist.requiredComplete, dataReady && checklistLoaded)},
                          {"steps", std::move(steps)},
                          {"completedCount", checklist.completedCount},
                          {"total", kChecklistSteps},
                          {"requiredComplete", checklist.requiredComplete},
                          {"progress", t("dashboard.setup.progress",
                                         {{"done", checklist.completedCount}, {"total", kChecklistSteps}})}};

  // Upcoming classes.
  Json upcoming = Json::array();
  for (const auto& instance : rules::upcomingInstances(instances, now, context_.clock)) {
    // The list stops at five entries; the instant used is the page's, so it does not shift between
    // two snapshots of one visit.
    if (upcoming.size() == kDashboardListSize) break;
    upcoming.push_back(Json{{"id", instance.id},
                            {"name", instance.name},
                            {"date", instance.date},
                            {"startTime", instance.startTime},
                            {"dayLabel", formatClassDay(instance.date, locale)},
                            {"timeLabel", formatClassTime(instance.startTime)},
                            {"durationLabel", std::to_string(instance.durationMin) + "m"}});
  }
  out["upcoming"] = std::move(upcoming);

  // Expiring memberships.
  Json expiring = Json::array();
  // For other roles the list is sent empty, so the page finds the same key either way.
  if (widgets.expiringMemberships) {
    for (const auto& [member, at] : expiringMemberships(clients, now)) {
      // The list is sorted by expiry, so stopping here keeps the five that end soonest.
      if (expiring.size() == kDashboardListSize) break;
      const std::string& status = member->paymentStatus;
      expiring.push_back(Json{{"profileId", member->profile.id.value_or("")},
                              {"name", member->displayName},
                              {"expiresAtMs", at},
                              {"dateLabel", rules::formatMediumDate(rules::localDateKey(at, context_.clock), locale)},
                              {"status", status},
                              {"statusLabel", t("status." + status)}});
    }
  }
  out["expiring"] = std::move(expiring);
  return out;
}

void exposeDashboardStore(bridge::Router& router, boost::asio::any_io_executor executor,
                          std::shared_ptr<DashboardStore> store) {
  bridge::StoreCommands commands(router, std::move(executor), "dashboardStore");
  // The handlers keep this plain reference and not the shared pointer, so the owner has to keep
  // the store alive for as long as the router can call them.
  DashboardStore& s = *store;
  commands.on("open", [&s](const bridge::Args& a) {
    s.open(a.text("gymId"));
    // The caller gets the final state as its answer, besides the two states open() publishes.
    return s.snapshot();
  });
  commands.on("close", [&s](const bridge::Args&) {
    s.close();
    return Json(nullptr);
  });
  commands.on("dismissChecklist", [&s](const bridge::Args& a) {
    s.dismissChecklist(a.text("gymId"));
    return Json(nullptr);
  });
  commands.on("snapshot", [&s](const bridge::Args&) { return s.snapshot(); });
}

}  // namespace gym::stores
