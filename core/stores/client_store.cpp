#include "stores/client_store.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "bridge/commands.hpp"
#include "bridge/events.hpp"
#include "bridge/router.hpp"
#include "db/ids.hpp"
#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"
#include "rules/dates.hpp"
#include "rules/money.hpp"
#include "rules/text.hpp"
#include "sync/service.hpp"
#include "sync/undo.hpp"

namespace gym::stores {
namespace {

constexpr const char* kTag = "[clientStore]";
constexpr const char* kEvent = "store://clientStore";
constexpr std::array<std::string_view, 7> kStatuses = {"upToDate", "dueToday", "overdue", "paused",
                                                       "noPlan",   "pending",  "inactive"};

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json isoOrNull(const Json& seconds) {
  if (!seconds.is_number()) return nullptr;
  return isoFromMs(seconds.get<std::int64_t>() * 1000);
}

Json textOrNull(const Json& v) { return v.is_string() ? v : Json(nullptr); }

Json membershipRecord(const db::Row& r) {
  return Json{{"id", r.value("id", "")},
              {"gymId", r.value("gym_id", "")},
              {"profileId", r.value("profile_id", "")},
              {"role", r.value("role", "")},
              {"status", r.value("status", "")},
              {"joinedAt", isoOrNull(r["joined_at"])},
              {"expiresAt", isoOrNull(r["expires_at"])},
              {"createdAt", isoOrNull(r["created_at"])},
              {"updatedAt", isoOrNull(r["updated_at"])}};
}

Json profileRecord(const db::Row& r) {
  const Json created = isoOrNull(r["created_at"]);
  const Json updated = isoOrNull(r["updated_at"]);
  return Json{{"id", r.value("id", "")},
              {"email", r["email"].is_string() ? r["email"].get<std::string>() : std::string()},
              {"fullName", textOrNull(r["full_name"])},
              {"role", r["role"].is_string() ? r["role"].get<std::string>() : std::string("client")},
              {"avatarUrl", textOrNull(r["avatar_url"])},
              {"phone", textOrNull(r["phone"])},
              {"language", r["language"].is_string() ? r["language"].get<std::string>() : std::string("en")},
              {"createdAt", created},
              {"updatedAt", updated.is_null() ? created : updated}};
}

Json duesStateJson(const rules::DuesState& s) {
  return Json{{"state", s.state},
              {"nextDueDate", s.nextDueDate},
              {"periodsOwed", s.periodsOwed},
              {"amountOwed", s.amountOwed},
              {"countCapped", s.countCapped}};
}

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// A number sent by the page, or the amount typed as text.
std::optional<double> amountArg(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return rules::parseAmount(v.get<std::string>());
  return std::nullopt;
}

std::string textArg(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
  return obj[key].get<std::string>();
}

// The local date of an instant (seconds) in the locale; the empty text without one.
std::string localDateLabel(const Json& seconds, const rules::Clock& clock, const std::string& locale) {
  if (!seconds.is_number()) return {};
  return rules::formatIsoDate(rules::localDateKey(seconds.get<std::int64_t>() * 1000, clock), locale);
}

}  // namespace

std::string newInviteCode() {
  unsigned char bytes[kInviteCodeLength];
  if (RAND_bytes(bytes, static_cast<int>(kInviteCodeLength)) != 1)
    throw AppError(ErrorKind::Unavailable, "secure random source unavailable");
  std::string code;
  for (unsigned char b : bytes) code += kInviteAlphabet[b % kInviteAlphabet.size()];
  return code;
}

// ---- roster rules ----

int rosterRank(std::string_view status) {
  if (status == "pending") return 0;
  if (status == "overdue") return 1;
  if (status == "dueToday") return 2;
  return 3;
}

bool matchesSearch(const Json& row, std::string_view search) {
  const std::string q = rules::toLower(rules::trimView(search));
  if (q.empty()) return true;
  const Json& profile = row["profile"];
  const std::string name = profile["fullName"].is_string() ? rules::toLower(profile["fullName"].get<std::string>())
                                                           : "";
  const std::string email = profile["email"].is_string() ? rules::toLower(profile["email"].get<std::string>()) : "";
  return name.find(q) != std::string::npos || email.find(q) != std::string::npos;
}

Json visibleClients(const Json& clients, const RosterFilter& filter) {
  std::vector<Json> shown;
  for (const auto& row : clients) {
    if (!matchesSearch(row, filter.search)) continue;
    if (filter.status != "all" && row.value("paymentStatus", "") != filter.status) continue;
    shown.push_back(row);
  }
  std::stable_sort(shown.begin(), shown.end(), [](const Json& a, const Json& b) {
    return rosterRank(a.value("paymentStatus", "")) < rosterRank(b.value("paymentStatus", ""));
  });
  return Json(shown);
}

Json statusCounts(const Json& clients, std::string_view search) {
  Json counts = {{"all", 0}};
  for (auto s : kStatuses) counts[std::string(s)] = 0;
  for (const auto& row : clients) {
    if (!matchesSearch(row, search)) continue;
    counts["all"] = counts["all"].get<int>() + 1;
    const std::string status = row.value("paymentStatus", "");
    if (counts.contains(status)) counts[status] = counts[status].get<int>() + 1;
  }
  return counts;
}

std::string rosterViewState(bool loaded, bool loading, const Json& clients, const Json& visible,
                            const RosterFilter& filter) {
  if (!loaded || loading || !visible.empty()) return "table";
  const bool filtered = !rules::trimView(filter.search).empty() || filter.status != "all";
  if (!clients.empty() && filtered) return "noMatch";
  return "empty";
}

std::string rowAction(const Json& row) {
  const std::string status = row.value("paymentStatus", "");
  if ((status == "overdue" || status == "dueToday") && row.contains("billing") && !row["billing"].is_null())
    return "registerPayment";
  if (status == "pending") return "answerRequest";
  return "";
}

Json statusOptions(const Json& counts) {
  Json options = Json::array();
  auto option = [&](std::string_view value, std::string labelKey) {
    const std::string key(value);
    const Json count = counts.is_object() && counts.contains(key) ? counts[key] : Json(0);
    options.push_back(Json{{"value", key}, {"labelKey", std::move(labelKey)}, {"count", count}});
  };
  option("all", "clients.filters.all");
  for (auto s : kStatuses) option(s, "status." + std::string(s));
  return options;
}

std::string displayName(const Json& profile) {
  if (profile.contains("fullName") && profile["fullName"].is_string() &&
      !profile["fullName"].get<std::string>().empty())
    return profile["fullName"].get<std::string>();
  return profile.value("email", "");
}

// ---- dues texts ----

Json duesForm(const rules::DuesPlan& plan, const rules::DuesState& state, const std::string& language) {
  const std::string periodStart = state.nextDueDate.empty() ? plan.cycleStart : state.nextDueDate;
  const std::string amountField = i18n::translate(i18n::Catalogue::embedded(), language, "clients.dues.amount");
  return Json{{"amountInput", i18n::valueText(Json(plan.amount))},
              {"amountFieldLabel", rules::labelWithCurrency(amountField, plan.currency)},
              {"periodStart", periodStart},
              {"periodStartLabel", rules::formatIsoDate(periodStart, rules::localeTag(language))}};
}

std::string paidAmountLabel(double amount, const std::string& currency, const std::string& language) {
  if (auto text = rules::formatMoney(amount, currency, rules::localeTag(language))) return *text;
  return i18n::valueText(Json(amount)) + " " + currency;
}

Json duesCard(const rules::DuesPlan& plan, const rules::DuesState& state, const std::string& today,
              const std::string& language) {
  const auto& catalogue = i18n::Catalogue::embedded();
  const std::string locale = rules::localeTag(language);
  auto tr = [&](const std::string& key, const Json& values = Json::object()) {
    return i18n::translate(catalogue, language, key, values);
  };
  const std::string currency = rules::isCurrencyCode(plan.currency) ? plan.currency
                                                                    : std::string(rules::kDefaultCurrency);
  auto money = [&](double amount) { return paidAmountLabel(amount, currency, language); };
  auto date = [&](const std::string& day) { return rules::formatIsoDate(day, locale); };

  Json card = {{"feeLine", tr("clients.dues.feeLine", {{"amount", money(plan.amount)},
                                                       {"period", tr("clients.dues.periodsShort." + plan.period)}})},
               {"stateLine", ""},
               {"tone", ""},
               {"paused", state.state == "paused"},
               {"canRegister", state.state != "paused"},
               {"daysToNextDue", nullptr}};
  if (state.state == "overdue") {
    card["stateLine"] = tr("clients.dues.overdueLine", {{"count", state.periodsOwed},
                                                        {"amount", money(state.amountOwed)},
                                                        {"date", date(state.nextDueDate)}});
    card["tone"] = "danger";
  } else if (state.state == "dueToday") {
    card["stateLine"] = tr("clients.dues.dueTodayLine", {{"amount", money(plan.amount)}});
    card["tone"] = "warning";
  } else if (state.state == "paused") {
    card["stateLine"] = tr("clients.dues.pausedLine");
  } else {
    const long long days = rules::daysBetween(state.nextDueDate, today);
    card["daysToNextDue"] = days;
    card["stateLine"] = days <= 0
                            ? tr("clients.dues.renewsTodayLine", {{"date", date(state.nextDueDate)}})
                            : tr("clients.dues.renewsInLine", {{"count", days}, {"date", date(state.nextDueDate)}});
  }
  return card;
}

// ---- inputs ----

DuesPlanValues duesPlanValuesFromJson(const Json& values) {
  DuesPlanValues v;
  auto amount = values.is_object() && values.contains("amount") ? amountArg(values["amount"]) : std::nullopt;
  if (!amount || !rules::isValidAmount(*amount)) throw InputError("clients.dues.invalidAmount", "amount");
  v.amount = *amount;
  v.currency = textArg(values, "currency");
  if (!rules::isCurrencyCode(v.currency)) throw InputError("clients.dues.invalidCurrency", "currency");
  v.period = textArg(values, "period");
  if (!rules::isDuesPeriod(v.period)) throw InputError("clients.dues.invalidPeriod", "period");
  v.cycleStart = textArg(values, "cycleStart");
  if (!rules::isDateKey(v.cycleStart)) throw InputError("clients.dues.cycleStartRequired", "cycleStart");
  return v;
}

PaymentInput paymentInputFromJson(const Json& payment) {
  PaymentInput p;
  p.categoryId = textArg(payment, "categoryId");
  if (p.categoryId.empty()) throw InputError("clients.dues.categoryRequired", "categoryId");
  auto amount = payment.is_object() && payment.contains("amount") ? amountArg(payment["amount"]) : std::nullopt;
  if (!amount || !rules::isValidAmount(*amount)) throw InputError("clients.dues.invalidAmount", "amount");
  p.amount = *amount;
  p.transactionDate = textArg(payment, "transactionDate");
  if (!rules::isDateKey(p.transactionDate)) throw InputError("clients.dues.paidOnRequired", "transactionDate");
  return p;
}

Json duesPlanRecord(const db::Row& r) {
  return Json{{"id", r.value("id", "")},
              {"gymId", r.value("gym_id", "")},
              {"profileId", r.value("profile_id", "")},
              {"amount", r["amount"].is_number() ? r["amount"].get<double>() : 0.0},
              {"currency", r["currency"].is_string() ? r["currency"].get<std::string>() : std::string("USD")},
              {"period", r["period"].is_string() ? r["period"].get<std::string>() : std::string("monthly")},
              {"cycleStart", r.value("cycle_start", "")},
              {"paidThrough", textOrNull(r["paid_through"])},
              {"status", r["status"].is_string() ? r["status"].get<std::string>() : std::string("active")},
              {"createdAt", isoOrNull(r["created_at"])},
              {"updatedAt", isoOrNull(r["updated_at"])}};
}

rules::DuesPlan duesPlanFromRecord(const Json& j) {
  rules::DuesPlan p;
  p.id = j.value("id", "");
  p.gymId = j.value("gymId", "");
  p.profileId = j.value("profileId", "");
  p.amount = j.value("amount", 0.0);
  p.currency = j.value("currency", "USD");
  p.period = j.value("period", "monthly");
  p.cycleStart = j.value("cycleStart", "");
  if (j.contains("paidThrough") && j["paidThrough"].is_string()) p.paidThrough = j["paidThrough"].get<std::string>();
  p.status = j.value("status", "active");
  return p;
}

InviteLimits inviteCodeLimits(const Json& daysValid, const Json& maxUses, std::int64_t nowMs) {
  auto number = [](const Json& v) -> std::optional<double> {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const std::string t = rules::trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return std::nullopt;
    return d;
  };
  const auto days = number(daysValid);
  if (!days || !std::isfinite(*days) || *days <= 0 || *days > 36500)
    throw InputError("clients.invite.invalidDays", "daysValid");
  InviteLimits limits;
  limits.expiresAtMs = nowMs + static_cast<std::int64_t>(*days * 86'400'000.0);
  const bool blank = maxUses.is_null() || (maxUses.is_string() && rules::trimView(maxUses.get<std::string>()).empty());
  if (!blank) {
    const auto max = number(maxUses);
    if (!max || !std::isfinite(*max) || *max <= 0 || *max > 2147483647.0)
      throw InputError("clients.invite.invalidMaxUses", "maxUses");
    limits.maxUses = static_cast<std::int64_t>(*max);
  }
  return limits;
}

// ---- rollback ----

void rollbackDuesRpc(const sync::QueuedRpc& call, std::exception_ptr error, const sync::RollbackOps& ops) {
  if (call.fn != "register_dues_payment" && call.fn != "create_dues_plan_with_first_payment") return;
  const Json& args = call.args;
  if (args.is_object() && args.contains("p_idempotency_key") && args["p_idempotency_key"].is_string()) {
    try {
      ops.hardDeleteRow("gym_finances", args["p_idempotency_key"].get<std::string>());
    } catch (const std::exception& e) {
      spdlog::error("[gym-mobile-sync] could not discard the optimistic payment row: {}", e.what());
    }
  }
  const std::string planId = args.is_object() && args.contains("p_billing_id") && args["p_billing_id"].is_string()
                                 ? args["p_billing_id"].get<std::string>()
                                 : call.id;
  ops.recordFailure("gym_member_billing", Json{{"id", planId}}, error);
}

// ---- store ----

ClientStore::ClientStore(StoreContext context, ClientBackend backend, Publish publish)
    : context_(std::move(context)), sync_(context_.sync), backend_(std::move(backend)), publish_(std::move(publish)) {
  unfollowTables_ = sync_.onTablesChanged([this](const std::set<std::string>& tables) { refreshAfterSync(tables); });
}

ClientStore::~ClientStore() {
  if (unfollowTables_) unfollowTables_();
}

void ClientStore::refreshAfterSync(const std::set<std::string>& tables) {
  static const std::set<std::string> kShown = {"gym_memberships", "profiles", "gym_member_billing", "gyms"};
  if (loadedGym_.empty()) return;
  if (std::none_of(tables.begin(), tables.end(), [](const std::string& t) { return kShown.count(t) != 0; })) return;
  try {
    loadClients(loadedGym_);
  } catch (const std::exception& e) {
    spdlog::warn("{} reload after sync failed: {}", kTag, e.what());
  }
}

void ClientStore::relabel() {
  // The rows carry texts made in the language of their load: read them again.
  if (loadedGym_.empty()) return publish();
  try {
    loadClients(loadedGym_);
  } catch (const std::exception& e) {
    spdlog::warn("{} reload after a language change failed: {}", kTag, e.what());
  }
}

void ClientStore::reset() {
  clients_ = Json::array();
  loading_ = false;
  loaded_ = false;
  error_.reset();
  filter_ = RosterFilter{};
  today_.clear();
  defaultCurrency_ = rules::kDefaultCurrency;
  loadedGym_.clear();
  publish();
}

Json ClientStore::snapshot() const {
  const Json visible = visibleClients(clients_, filter_);
  const Json counts = statusCounts(clients_, filter_.search);
  return Json{{"clients", clients_},
              {"loading", loading_},
              {"loaded", loaded_},
              {"error", nullable(error_)},
              {"filter", {{"search", filter_.search}, {"status", filter_.status}}},
              {"visible", visible},
              {"statusCounts", counts},
              {"statusOptions", statusOptions(counts)},
              {"viewState", rosterViewState(loaded_, loading_, clients_, visible, filter_)},
              {"today", today_},
              {"deviceToday", rules::localDateKey(context_.clock)},
              {"defaultCurrency", defaultCurrency_}};
}

std::string ClientStore::language() const { return context_.i18n.language(); }

void ClientStore::publish() const {
  if (publish_) publish_(snapshot());
}

void ClientStore::backgroundSync() { sync_.requestBackgroundSync(kTag); }

void ClientStore::setFilter(const Json& partial) {
  if (partial.is_object()) {
    if (partial.contains("search") && partial["search"].is_string()) filter_.search = partial["search"];
    if (partial.contains("status") && partial["status"].is_string()) {
      const std::string status = partial["status"];
      const bool known = status == "all" || std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
      if (!known) throw AppError(ErrorKind::TypeError, "unknown status filter: " + status);
      filter_.status = status;
    }
  }
  publish();
}

std::string ClientStore::gymToday(const std::string& gymId) {
  try {
    auto rows = db().select("SELECT timezone, currency FROM gyms WHERE id = ?", {gymId});
    const std::string zone = !rows.empty() && rows[0]["timezone"].is_string() ? rows[0]["timezone"].get<std::string>()
                                                                              : "";
    const std::string currency = !rows.empty() && rows[0]["currency"].is_string()
                                     ? rows[0]["currency"].get<std::string>()
                                     : "";
    defaultCurrency_ = rules::isCurrencyCode(currency) ? currency : std::string(rules::kDefaultCurrency);
    return rules::zonedDateKey(zone, context_.clock);
  } catch (const std::exception& e) {
    spdlog::warn("[clientStore] gym timezone unavailable, using the device day: {}", e.what());
    return rules::localDateKey(context_.clock);
  }
}

void ClientStore::loadClients(const std::string& gymId) {
  loadedGym_ = gymId;
  loading_ = true;
  error_.reset();
  publish();
  try {
    auto memberships = db().select(
        "SELECT * FROM gym_memberships WHERE gym_id = ? AND role = 'client' AND deleted_at IS NULL "
        "ORDER BY joined_at DESC",
        {gymId});
    if (memberships.empty()) {
      clients_ = Json::array();
      today_ = gymToday(gymId);
      loading_ = false;
      loaded_ = true;
      publish();
      return;
    }
    db::Values ids;
    for (const auto& m : memberships) ids.push_back(m.value("profile_id", ""));
    std::map<std::string, Json> profiles;
    for (const auto& p : db().select("SELECT * FROM profiles WHERE id IN (" + placeholders(ids.size()) + ")", ids))
      profiles[p.value("id", "")] = profileRecord(p);
    std::map<std::string, Json> plans;
    for (const auto& b : db().select("SELECT * FROM gym_member_billing WHERE gym_id = ? AND deleted_at IS NULL "
                                     "ORDER BY updated_at ASC",
                                     {gymId}))
      plans[b.value("profile_id", "")] = duesPlanRecord(b);

    std::vector<std::string> hidden;
    for (const auto& m : memberships)
      if (!profiles.count(m.value("profile_id", ""))) hidden.push_back(m.value("profile_id", ""));
    if (!hidden.empty()) {
      spdlog::warn("[clientStore] {} membership(s) of gym {} hidden — profile not available locally: {}", hidden.size(),
                   gymId, Json(hidden).dump());
    }

    const std::string today = gymToday(gymId);
    const std::string language = this->language();
    const std::string locale = rules::localeTag(language);
    Json rows = Json::array();
    for (const auto& m : memberships) {
      auto profile = profiles.find(m.value("profile_id", ""));
      if (profile == profiles.end()) continue;
      auto plan = plans.find(m.value("profile_id", ""));
      std::optional<rules::DuesPlan> duesPlan;
      if (plan != plans.end()) duesPlan = duesPlanFromRecord(plan->second);
      std::optional<long long> expiresAt;
      if (m["expires_at"].is_number()) expiresAt = m["expires_at"].get<long long>() * 1000;
      const std::string status = rules::paymentStatusFor(m.value("status", ""), expiresAt,
                                                         duesPlan ? &*duesPlan : nullptr, today, now());
      const Json& joined = m["joined_at"];
      Json row = {{"membership", membershipRecord(m)},
                  {"profile", profile->second},
                  {"billing", duesPlan ? plan->second : Json(nullptr)},
                  {"paymentStatus", status},
                  {"dues", nullptr},
                  {"owedAmount", 0},
                  {"owedLabel", nullptr},
                  {"displayName", displayName(profile->second)},
                  {"joinedAtMs", joined.is_number() ? Json(joined.get<std::int64_t>() * 1000) : Json(nullptr)},
                  {"joinedLabel", localDateLabel(joined, context_.clock, locale)},
                  {"duesForm", nullptr}};
      if (duesPlan) {
        const rules::DuesState state = rules::computeDuesState(*duesPlan, today);
        row["dues"] = duesStateJson(state);
        row["duesForm"] = duesForm(*duesPlan, state, language);
        if (status == "overdue" && state.amountOwed > 0) {
          row["owedAmount"] = state.amountOwed;
          row["owedLabel"] = nullable(rules::formatMoney(state.amountOwed, duesPlan->currency, locale));
        }
      }
      row["action"] = rowAction(row);
      rows.push_back(std::move(row));
    }
    clients_ = std::move(rows);
    today_ = today;
    loading_ = false;
    loaded_ = true;
    publish();
  } catch (...) {
    error_ = i18n::toUserMessage(context_.i18n, std::current_exception());
    loading_ = false;
    loaded_ = true;
    publish();
    throw;
  }
}

// The argument record is built outside the coroutine body: g++ 12 cannot keep
// an initializer list alive across a suspension point.
static Json membershipArgs(const std::string& membershipId) { return Json{{"p_membership_id", membershipId}}; }

boost::asio::awaitable<void> ClientStore::answer(const char* fn, std::string gymId, std::string membershipId) {
  if (!backend_.rpc) throw AppError(ErrorKind::NotAuthenticated, "not authenticated");
  std::string refusal;
  try {
    const Json args = membershipArgs(membershipId);
    co_await backend_.rpc(fn, args);
  } catch (const AppError& e) {
    if (e.code() == "P0002")
      refusal = "membership_not_pending";
    else if (e.code() == "42501")
      refusal = "membership_not_allowed";
    else
      throw;
  }
  if (!refusal.empty()) throw RefusalError(refusal);
  co_await sync_.syncAfterWrite();
  loadClients(gymId);
}

boost::asio::awaitable<void> ClientStore::approveClient(std::string gymId, std::string membershipId) {
  static constexpr const char* kFn = "approve_gym_member";
  co_await answer(kFn, std::move(gymId), std::move(membershipId));
}

boost::asio::awaitable<void> ClientStore::rejectClient(std::string gymId, std::string membershipId) {
  static constexpr const char* kFn = "reject_gym_member";
  co_await answer(kFn, std::move(gymId), std::move(membershipId));
}

static void insertInviteCode(db::Database& db, const std::string& id, const std::string& gymId, const std::string& code,
                             const std::string& user, std::int64_t expiresAtMs, std::optional<std::int64_t> maxUses,
                             std::int64_t createdAt) {
  db.execute(
      "INSERT INTO gym_invite_codes (id, gym_id, code, created_by, expires_at, max_uses, current_uses, created_at, "
      "pending_sync) VALUES (?, ?, ?, ?, ?, ?, 0, ?, 1)",
      {id, gymId, code, user, expiresAtMs / 1000, maxUses ? Json(*maxUses) : Json(nullptr), createdAt / 1000});
}

boost::asio::awaitable<Json> ClientStore::generateInviteCode(std::string gymId, std::int64_t expiresAtMs,
                                                             std::optional<std::int64_t> maxUses) {
  if (!backend_.getUserId) throw AppError(ErrorKind::NotAuthenticated, "not authenticated");
  const std::optional<std::string> user = co_await backend_.getUserId();
  if (!user || user->empty()) throw AppError(ErrorKind::NotAuthenticated, "not authenticated");
  const std::string id = db::newId();
  const std::string code = newInviteCode();
  const std::int64_t createdAt = now();
  insertInviteCode(db(), id, gymId, code, *user, expiresAtMs, maxUses, createdAt);
  sync_.markPendingSync("gym_invite_codes", id);
  backgroundSync();
  Json record = Json::object();
  record["id"] = id;
  record["gymId"] = gymId;
  record["code"] = code;
  record["createdBy"] = *user;
  record["expiresAt"] = isoFromMs(expiresAtMs / 1000 * 1000);
  record["maxUses"] = maxUses ? Json(*maxUses) : Json(nullptr);
  record["currentUses"] = 0;
  record["createdAt"] = isoFromMs(createdAt / 1000 * 1000);
  record["expiresAtLabel"] = localDateLabel(Json(expiresAtMs / 1000), context_.clock, rules::localeTag(language()));
  co_return record;
}

std::optional<db::Row> ClientStore::activePlan(const std::string& gymId, const std::string& profileId) {
  auto rows = db().select(
      "SELECT * FROM gym_member_billing WHERE gym_id = ? AND profile_id = ? AND deleted_at IS NULL "
      "ORDER BY updated_at DESC LIMIT 1",
      {gymId, profileId});
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

// A plan set up with its first payment is the queued call's until the backend
// has it: the call carries the terms, and a change now would be undone by it.
void ClientStore::refuseWhileFirstPaymentSending(const std::string& planId) {
  if (sync_.mirrorsQueuedCall("gym_member_billing", planId)) throw RefusalError("dues_plan_payment_sending");
}

std::string ClientStore::saveDuesPlan(const std::string& gymId, const std::string& profileId,
                                      const DuesPlanValues& values, const std::optional<FirstPayment>& firstPayment) {
  if (!rules::isValidAmount(values.amount)) throw InputError("clients.dues.invalidAmount", "amount");
  if (!rules::isCurrencyCode(values.currency)) throw InputError("clients.dues.invalidCurrency", "currency");
  if (!rules::isDuesPeriod(values.period)) throw InputError("clients.dues.invalidPeriod", "period");
  if (!rules::isDateKey(values.cycleStart)) throw InputError("clients.dues.cycleStartRequired", "cycleStart");

  std::optional<db::Row> row = activePlan(gymId, profileId);
  const bool existed = row.has_value();
  bool revived = false;
  if (!row) {
    auto deleted = db().select(
        "SELECT * FROM gym_member_billing WHERE gym_id = ? AND profile_id = ? AND deleted_at IS NOT NULL "
        "ORDER BY deleted_at DESC LIMIT 1",
        {gymId, profileId});
    if (!deleted.empty()) {
      const Json& at = deleted[0]["deleted_at"];
      if (!at.is_number() || !insideUndoWindow(at.get<std::int64_t>(), now()))
        throw RefusalError("dues_plan_removal_syncing");
      row = deleted[0];
      revived = true;
    }
  }
  std::string planId;
  std::optional<std::string> previousPaidThrough;
  if (row) {
    planId = row->value("id", "");
    refuseWhileFirstPaymentSending(planId);
    if ((*row)["paid_through"].is_string()) previousPaidThrough = (*row)["paid_through"].get<std::string>();
    if (previousPaidThrough && *previousPaidThrough < values.cycleStart)
      throw RefusalError("dues_cycle_start_after_paid_through");
    db().execute(std::string("UPDATE gym_member_billing SET amount = ?, currency = ?, period = ?, cycle_start = ?, "
                             "deleted_at = NULL, ") +
                     (revived ? "status = 'active', " : "") + "updated_at = ?, pending_sync = 1 WHERE id = ?",
                 {values.amount, values.currency, values.period, values.cycleStart, now() / 1000, planId});
  } else {
    planId = db::newId();
    db().execute(
        "INSERT INTO gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start, paid_through, "
        "status, created_at, updated_at, pending_sync) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, 'active', ?, ?, 1)",
        {planId, gymId, profileId, values.amount, values.currency, values.period, values.cycleStart, now() / 1000,
         now() / 1000});
  }
  sync_.markPendingSync("gym_member_billing", planId);

  std::string result = "none";
  if (!existed && firstPayment)
    result = queueFirstDuesPayment(gymId, profileId, planId, values, *firstPayment, previousPaidThrough);
  backgroundSync();
  loadClients(gymId);
  return result;
}

Json ClientStore::memberDetail(const std::string& gymId, const std::string& profileId) {
  auto memberships = db().select(
      "SELECT * FROM gym_memberships WHERE gym_id = ? AND profile_id = ? AND role = 'client' AND deleted_at IS NULL "
      "ORDER BY joined_at DESC LIMIT 1",
      {gymId, profileId});
  auto profiles = db().select("SELECT * FROM profiles WHERE id = ?", {profileId});
  if (memberships.empty() || profiles.empty()) return Json{{"found", false}};
  const db::Row& m = memberships[0];
  const Json profile = profileRecord(profiles[0]);
  const std::string today = gymToday(gymId);
  const std::string language = this->language();
  const std::string locale = rules::localeTag(language);

  std::optional<rules::DuesPlan> plan;
  Json billing = nullptr;
  if (auto row = activePlan(gymId, profileId)) {
    billing = duesPlanRecord(*row);
    plan = duesPlanFromRecord(billing);
  }
  std::optional<long long> expiresAt;
  if (m["expires_at"].is_number()) expiresAt = m["expires_at"].get<long long>() * 1000;
  const std::string status = rules::paymentStatusFor(m.value("status", ""), expiresAt, plan ? &*plan : nullptr, today,
                                                     now());

  Json memberSince = nullptr;
  if (m["joined_at"].is_number()) {
    const std::int64_t joinedMs = m["joined_at"].get<std::int64_t>() * 1000;
    memberSince = i18n::translate(i18n::Catalogue::embedded(), language, "clients.detail.memberSince",
                                  {{"date", localDateLabel(m["joined_at"], context_.clock, locale)},
                                   {"duration", rules::relativeAgo(joinedMs, locale, context_.clock)}});
  }
  auto routines = db().select(
      "SELECT name FROM routines WHERE gym_id = ? AND client_id = ? AND is_active = 1 AND is_template = 0 "
      "AND deleted_at IS NULL ORDER BY created_at DESC LIMIT 1",
      {gymId, profileId});

  Json client = {{"profile", profile},      {"membership", membershipRecord(m)},   {"billing", billing},
                 {"paymentStatus", status}, {"displayName", displayName(profile)}, {"duesForm", nullptr}};
  Json dues = nullptr;
  if (plan) {
    const rules::DuesState state = rules::computeDuesState(*plan, today);
    dues = duesCard(*plan, state, today, language);
    client["duesForm"] = duesForm(*plan, state, language);
  }
  return Json{{"found", true},
              {"client", std::move(client)},
              {"memberSince", memberSince},
              {"dues", std::move(dues)},
              {"activeRoutine", routines.empty() ? Json(nullptr) : Json(routines[0].value("name", ""))},
              {"today", today},
              {"defaultCurrency", defaultCurrency_}};
}

std::string ClientStore::queueFirstDuesPayment(const std::string& gymId, const std::string& profileId,
                                               const std::string& planId, const DuesPlanValues& values,
                                               const FirstPayment& firstPayment,
                                               const std::optional<std::string>& previousPaidThrough) {
  const std::string key = db::newId();
  try {
    sync_.enqueueRpc("create_dues_plan_with_first_payment", Json{{"p_billing_id", planId},
                                                                 {"p_gym_id", gymId},
                                                                 {"p_profile_id", profileId},
                                                                 {"p_amount", values.amount},
                                                                 {"p_currency", values.currency},
                                                                 {"p_period", values.period},
                                                                 {"p_cycle_start", values.cycleStart},
                                                                 {"p_category_id", firstPayment.categoryId},
                                                                 {"p_idempotency_key", key}});
  } catch (const std::exception& e) {
    spdlog::warn("[clientStore] first dues payment could not be queued (plan is saved): {}", e.what());
    return "failed";
  }
  try {
    db().execute(
        "INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, description, client_id, recorded_by, "
        "transaction_date, source, created_at, pending_sync) VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?, 'dues', ?, 0)",
        {key, gymId, firstPayment.categoryId, values.amount, values.currency, profileId, firstPayment.recordedBy,
         values.cycleStart, now() / 1000});
    const std::string paidThrough = rules::nextDueAfter(values.cycleStart, values.period,
                                                        previousPaidThrough.value_or(values.cycleStart));
    db().execute("UPDATE gym_member_billing SET paid_through = ?, updated_at = ? WHERE id = ?",
                 {paidThrough, now() / 1000, planId});
  } catch (const std::exception& e) {
    spdlog::warn("[clientStore] optimistic first-payment mirror failed (payment is queued): {}", e.what());
  }
  return "queued";
}

void ClientStore::setDuesPaused(const std::string& gymId, const std::string& profileId, bool paused) {
  auto plan = activePlan(gymId, profileId);
  if (!plan) throw RefusalError("dues_plan_missing");
  const std::string id = plan->value("id", "");
  refuseWhileFirstPaymentSending(id);
  db().execute("UPDATE gym_member_billing SET status = ?, updated_at = ?, pending_sync = 1 WHERE id = ?",
               {paused ? "paused" : "active", now() / 1000, id});
  sync_.markPendingSync("gym_member_billing", id);
  backgroundSync();
  loadClients(gymId);
}

void ClientStore::removeDuesPlan(const std::string& gymId, const std::string& profileId) {
  auto plan = activePlan(gymId, profileId);
  if (!plan) return;
  const std::string id = plan->value("id", "");
  refuseWhileFirstPaymentSending(id);
  db().execute("UPDATE gym_member_billing SET deleted_at = ?, pending_sync = 1 WHERE id = ?", {now() / 1000, id});
  sync_.markPendingSync("gym_member_billing", id);
  sync_.scheduleAfterUndoWindow(kTag);
  loadClients(gymId);
}

Json ClientStore::registerDuesPayment(const std::string& gymId, const std::string& recordedBy,
                                      const std::string& profileId, const PaymentInput& payment) {
  // Refused here as well as in the dialog: a payment without a date would be
  // shown as taken and then given up by the backend cycles later.
  if (!rules::isDateKey(payment.transactionDate)) throw InputError("clients.dues.paidOnRequired", "transactionDate");
  if (payment.categoryId.empty()) throw InputError("clients.dues.categoryRequired", "categoryId");
  if (!rules::isValidAmount(payment.amount)) throw InputError("clients.dues.invalidAmount", "amount");
  auto row = activePlan(gymId, profileId);
  if (!row) throw RefusalError("dues_plan_missing");
  const Json plan = duesPlanRecord(*row);
  if (plan["status"] == "paused") throw RefusalError("dues_plan_paused");
  if (!rules::isCurrencyCode(plan["currency"].get<std::string>()))
    throw InputError("clients.dues.invalidCurrency", "currency");

  const std::string key = db::newId();
  sync_.enqueueRpc("register_dues_payment", Json{{"p_billing_id", plan["id"]},
                                                 {"p_amount", payment.amount},
                                                 {"p_category_id", payment.categoryId},
                                                 {"p_paid_on", payment.transactionDate},
                                                 {"p_idempotency_key", key}});
  try {
    db().execute(
        "INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, description, client_id, recorded_by, "
        "transaction_date, source, created_at, pending_sync) VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?, 'dues', ?, 0)",
        {key, gymId, payment.categoryId, payment.amount, plan["currency"], profileId, recordedBy,
         payment.transactionDate, now() / 1000});
    db().execute("UPDATE gym_member_billing SET paid_through = ?, updated_at = ? WHERE id = ?",
                 {rules::advancePaidThrough(duesPlanFromRecord(plan)), now() / 1000, plan["id"]});
  } catch (const std::exception& e) {
    spdlog::warn("[clientStore] optimistic payment mirror failed (payment is queued): {}", e.what());
  }
  backgroundSync();
  loadClients(gymId);
  return Json{{"amountLabel", paidAmountLabel(payment.amount, plan["currency"].get<std::string>(), language())},
              {"transactionDate", payment.transactionDate}};
}

// ---- commands ----

void exposeClientStore(bridge::Router& router, boost::asio::any_io_executor executor,
                       std::shared_ptr<ClientStore> store, std::function<std::optional<std::string>()> currentUserId,
                       const rules::Clock& clock) {
  bridge::StoreCommands commands(router, std::move(executor), "clientStore");
  auto user = [currentUserId]() {
    auto id = currentUserId ? currentUserId() : std::nullopt;
    if (!id || id->empty()) throw AppError(ErrorKind::NotAuthenticated, "not authenticated");
    return *id;
  };
  ClientStore& s = *store;
  commands.on("setFilter", [&s](const bridge::Args& a) {
    s.setFilter(a.json());
    return Json(nullptr);
  });
  commands.on("loadClients", [&s](const bridge::Args& a) {
    s.loadClients(a.text("gymId"));
    return Json(nullptr);
  });
  commands.on("saveDuesPlan", [&s, user](const bridge::Args& a) {
    const DuesPlanValues values = duesPlanValuesFromJson(a.object("values"));
    std::optional<FirstPayment> first;
    if (const bridge::Args payment(a.value("firstPayment")); payment.json().is_object()) {
      if (const std::string category = payment.textOr("categoryId"); !category.empty())
        first = FirstPayment{category, user()};
    }
    return Json{{"firstPayment", s.saveDuesPlan(a.text("gymId"), a.text("profileId"), values, first)}};
  });
  commands.on("memberDetail",
              [&s](const bridge::Args& a) { return s.memberDetail(a.text("gymId"), a.text("profileId")); });
  commands.on("setDuesPaused", [&s](const bridge::Args& a) {
    s.setDuesPaused(a.text("gymId"), a.text("profileId"), a.flagOr("paused", false));
    return Json(nullptr);
  });
  commands.on("removeDuesPlan", [&s](const bridge::Args& a) {
    s.removeDuesPlan(a.text("gymId"), a.text("profileId"));
    return Json(nullptr);
  });
  commands.on("registerDuesPayment", [&s, user](const bridge::Args& a) {
    const PaymentInput payment = paymentInputFromJson(a.object("payment"));
    return s.registerDuesPayment(a.text("gymId"), user(), a.text("profileId"), payment);
  });
  commands.on("reset", [&s](const bridge::Args&) {
    s.reset();
    return Json(nullptr);
  });
  commands.onAsync("approveClient", [store](bridge::Args a) -> boost::asio::awaitable<Json> {
    co_await store->approveClient(a.text("gymId"), a.text("membershipId"));
    co_return Json(nullptr);
  });
  commands.onAsync("rejectClient", [store](bridge::Args a) -> boost::asio::awaitable<Json> {
    co_await store->rejectClient(a.text("gymId"), a.text("membershipId"));
    co_return Json(nullptr);
  });
  commands.onAsync("generateInviteCode", [store, &clock](bridge::Args a) -> boost::asio::awaitable<Json> {
    const std::string gymId = a.text("gymId");
    const InviteLimits limits = inviteCodeLimits(a.value("daysValid"), a.value("maxUses"), clock.nowMs());
    co_return co_await store->generateInviteCode(gymId, limits.expiresAtMs, limits.maxUses);
  });
}

}  // namespace gym::stores
