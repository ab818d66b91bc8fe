#include "stores/finance_store.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bridge/async.hpp"
#include "bridge/commands.hpp"
#include "bridge/events.hpp"
#include "bridge/router.hpp"
#include "db/ids.hpp"
#include "db/query.hpp"
#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"
#include "rules/csv.hpp"
#include "rules/dates.hpp"
#include "rules/money.hpp"
#include "rules/text.hpp"
#include "stores/csv_export.hpp"
#include "sync/undo.hpp"

namespace gym::stores {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr const char* kTag = "[financeStore]";
constexpr const char* kEvent = "store://financeStore";

namespace where = db::where;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<std::string> textOrNull(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string iso(const std::optional<db::Instant>& at) {
  if (!at) return {};
  return isoFromMs(at->time_since_epoch().count());
}

std::int64_t msOf(const std::optional<db::Instant>& at) { return at ? at->time_since_epoch().count() : 0; }

AppError notFound(const char* what) { return AppError(ErrorKind::NotFound, what); }

// A dues payment taken offline is the queued call's until the backend has it:
// an edit or a deletion now would be lost or undone by the replay.
void refuseWhileSending(SyncPort& sync, const std::string& id) {
  if (sync.mirrorsQueuedCall("gym_finances", id)) throw RefusalError("dues_payment_sending");
}

}  // namespace

InputError::InputError(const std::string& key, const std::string& field)
    : AppError(ErrorKind::Input, key, key, field) {}

std::string isoFromMs(std::int64_t ms) {
  const std::int64_t days = floorDiv(ms, kDayMs);
  const std::int64_t rest = ms - days * kDayMs;
  const rules::CivilDate d = rules::civilFromDays(days);
  return rules::formatDateKey(d) +
         fmt::format("T{:02}:{:02}:{:02}.{:03}Z", rest / 3'600'000, rest / 60'000 % 60, rest / 1000 % 60, rest % 1000);
}

bool insideUndoWindow(std::int64_t deletedAtSeconds, std::int64_t nowMs) {
  return deletedAtSeconds > 0 && deletedAtSeconds * 1000 + sync::UNDO_GRACE_MS > nowMs;
}

// ---- month rules ----

std::int64_t monthStartUtc(int year, int monthIndex) {
  const std::int64_t y = year + floorDiv(monthIndex, 12);
  const int m = static_cast<int>(((monthIndex % 12) + 12) % 12) + 1;
  return rules::daysFromCivil(rules::CivilDate{static_cast<int>(y), m, 1}) * kDayMs;
}

std::int64_t addMonthsUtc(std::int64_t monthMs, int n) {
  const rules::CivilDate d = rules::civilFromDays(floorDiv(monthMs, kDayMs));
  return monthStartUtc(d.year, d.month - 1 + n);
}

std::pair<std::string, std::string> monthBoundsUtc(std::int64_t monthMs) {
  const rules::CivilDate d = rules::civilFromDays(floorDiv(monthMs, kDayMs));
  const std::int64_t first = monthStartUtc(d.year, d.month - 1);
  const std::int64_t next = monthStartUtc(d.year, d.month);
  return {rules::formatDateKey(rules::civilFromDays(first / kDayMs)),
          rules::formatDateKey(rules::civilFromDays(next / kDayMs - 1))};
}

std::string normalizeTransactionSource(std::string_view source) {
  if (source == "dues" || source == "services") return std::string(source);
  return "manual";
}

// ---- category rules ----

bool isDuplicateCategoryName(std::string_view name, const std::vector<CategoryRef>& categories,
                             std::string_view exceptId) {
  const std::string wanted = rules::toLower(rules::trimView(name));
  return std::any_of(categories.begin(), categories.end(), [&](const CategoryRef& c) {
    return (exceptId.empty() || c.id != exceptId) && rules::toLower(rules::trimView(c.name)) == wanted;
  });
}

std::vector<SortOrderChange> categoryMoves(const std::vector<CategoryRef>& ordered, std::string_view id,
                                           std::string_view direction) {
  auto it = std::find_if(ordered.begin(), ordered.end(), [&](const CategoryRef& c) { return c.id == id; });
  if (it == ordered.end()) return {};
  const auto i = static_cast<std::ptrdiff_t>(it - ordered.begin());
  const std::ptrdiff_t j = direction == "up" ? i - 1 : direction == "down" ? i + 1 : -1;
  if (j < 0 || j >= static_cast<std::ptrdiff_t>(ordered.size())) return {};
  std::vector<CategoryRef> moved = ordered;
  std::swap(moved[static_cast<std::size_t>(i)], moved[static_cast<std::size_t>(j)]);
  std::vector<SortOrderChange> changes;
  for (std::size_t k = 0; k < moved.size(); ++k) {
    const auto position = static_cast<std::int64_t>(k + 1);
    if (moved[k].sortOrder != position) changes.push_back({moved[k].id, position});
  }
  return changes;
}

std::string financeCategoryLabel(const Json& category, std::string_view language) {
  const std::string name = category.value("name", "");
  if (!category.value("isDefault", false)) return name;
  const std::string key = "finances.defaultCategories." + name;
  const std::string text = i18n::translate(i18n::Catalogue::embedded(), language, key);
  return text == key ? name : text;
}

std::vector<Json> duesCategories(const Json& categories) {
  std::vector<Json> income;
  for (const auto& c : categories)
    if (c.value("type", "") == "income" && !c.value("archived", false)) income.push_back(c);
  return income;
}

std::string defaultDuesCategoryId(const Json& categories) {
  const std::vector<Json> income = duesCategories(categories);
  if (income.empty()) return {};
  auto membership = std::find_if(income.begin(), income.end(), [](const Json& c) {
    return c.value("isDefault", false) && c.value("name", "") == "membership";
  });
  return (membership != income.end() ? *membership : income.front()).value("id", "");
}

// ---- ledger rules ----

namespace {

bool isDefaultNamed(const Json& c, std::initializer_list<std::string_view> names) {
  if (!c.value("isDefault", false)) return false;
  const std::string name = c.value("name", "");
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isActiveIncome(const Json& c) { return c.value("type", "") == "income" && !c.value("archived", false); }

const Json* findCategory(const Json& categories, const std::string& id) {
  for (const auto& c : categories)
    if (c.value("id", "") == id) return &c;
  return nullptr;
}

std::string dayOf(const Json& transaction) { return transaction.value("transactionDate", "").substr(0, 10); }

}  // namespace

bool acceptsMember(const Json& category) {
  if (category.value("type", "") != "income") return false;
  return !category.value("isDefault", false) ||
         isDefaultNamed(category, {"membership", "personal_training", "extra_class", "other_income"});
}

std::string preferredMemberCategoryId(const Json& categories) {
  for (const char* name : {"extra_class", "services", "other_income"})
    for (const auto& c : categories)
      if (isActiveIncome(c) && isDefaultNamed(c, {name})) return c.value("id", "");
  for (const auto& c : categories)
    if (isActiveIncome(c)) return c.value("id", "");
  return {};
}

LedgerFilter effectiveLedgerFilter(const LedgerFilter& filter, const Json& categories) {
  LedgerFilter out = filter;
  if (out.category != "all") {
    const Json* c = findCategory(categories, out.category);
    if (!c || c->value("archived", false)) out.category = "all";
  }
  if (out.type != "income" && out.type != "expense") out.type = "all";
  return out;
}

namespace {

// The month's rows (and, with a filter, the shown ones) without copying them.
std::vector<const Json*> rowsOfMonth(const Json& transactions, const Json& categories, std::int64_t monthMs,
                                     const LedgerFilter* filter) {
  const std::string month = monthBoundsUtc(monthMs).first.substr(0, 7);
  std::optional<LedgerFilter> f;
  if (filter) f = effectiveLedgerFilter(*filter, categories);
  std::vector<const Json*> out;
  out.reserve(transactions.size());
  for (const auto& t : transactions) {
    const std::string day = dayOf(t);
    if (day.compare(0, 7, month) != 0 || day.size() < 7) continue;
    if (f && f->category != "all" && t.value("categoryId", "") != f->category) continue;
    if (f && f->type != "all") {
      const Json* c = findCategory(categories, t.value("categoryId", ""));
      if (!c || c->value("type", "") != f->type) continue;
    }
    out.push_back(&t);
  }
  return out;
}

Json copyOf(const std::vector<const Json*>& rows) {
  Json out = Json::array();
  for (const Json* r : rows) out.push_back(*r);
  return out;
}

}  // namespace

Json monthTransactions(const Json& transactions, std::int64_t monthMs) {
  return copyOf(rowsOfMonth(transactions, Json::array(), monthMs, nullptr));
}

Json shownTransactions(const Json& transactions, const Json& categories, std::int64_t monthMs,
                       const LedgerFilter& filter) {
  return copyOf(rowsOfMonth(transactions, categories, monthMs, &filter));
}

namespace {

// The totals over rows held elsewhere (the month's rows are not copied for them).
template <class Rows, class RowOf>
LedgerTotals totalsOf(const Rows& monthRows, RowOf rowOf, const Json& categories, std::string_view currency) {
  LedgerTotals totals;
  std::map<std::string, std::string, std::less<>> types;
  for (const auto& c : categories) types[c.value("id", "")] = c.value("type", "");
  static const std::string kNone;
  auto text = [](const Json& t, const char* key) -> const std::string& {
    auto it = t.find(key);
    return it != t.end() && it->is_string() ? it->template get_ref<const std::string&>() : kNone;
  };
  for (const auto& entry : monthRows) {
    const Json& t = rowOf(entry);
    if (!currency.empty() && text(t, "currency") != currency) continue;
    auto type = types.find(text(t, "categoryId"));
    if (type == types.end()) continue;
    const double amount = t.value("amount", 0.0);
    const std::string& id = type->first;
    if (type->second == "income") {
      totals.income += amount;
      totals.incomeByCategory[id] += amount;
    } else if (type->second == "expense") {
      totals.expense += amount;
      totals.expenseByCategory[id] += amount;
    }
  }
  totals.balance = totals.income - totals.expense;
  return totals;
}

}  // namespace

LedgerTotals ledgerTotals(const Json& monthRows, const Json& categories, std::string_view currency) {
  return totalsOf(
      monthRows, [](const Json& t) -> const Json& { return t; }, categories, currency);
}

TransactionInput transactionInputFromJson(const Json& values) {
  if (!values.is_object()) throw InputError("errors.generic", "");
  TransactionInput in;
  in.categoryId = values.value("categoryId", Json("")).is_string() ? values.value("categoryId", "") : "";
  if (in.categoryId.empty()) throw InputError("finances.transaction.categoryRequired", "categoryId");
  const Json& amount = values.contains("amount") ? values["amount"] : Json(nullptr);
  if (!amount.is_number() || !rules::isValidAmount(amount.get<double>()))
    throw InputError("finances.transaction.invalidAmount", "amount");
  in.amount = amount.get<double>();
  in.currency = values.value("currency", Json("")).is_string() ? values.value("currency", "") : "";
  if (!rules::isCurrencyCode(in.currency)) throw InputError("finances.transaction.invalidCurrency", "currency");
  in.transactionDate = values.value("transactionDate", Json("")).is_string() ? values.value("transactionDate", "") : "";
  if (!rules::isDateKey(in.transactionDate)) throw InputError("finances.transaction.dateRequired", "transactionDate");
  if (values.contains("description")) in.description = textOrNull(values["description"]);
  if (values.contains("clientId")) in.clientId = textOrNull(values["clientId"]);
  if (in.clientId && in.clientId->empty()) in.clientId.reset();
  return in;
}

Json transactionRecord(const db::GymFinance& r) {
  return Json{{"id", r.id.value_or("")},
              {"gymId", r.gymId.value_or("")},
              {"categoryId", r.categoryId.value_or("")},
              {"amount", r.amount.value_or(0.0)},
              {"currency", r.currency.value_or("USD")},
              {"description", nullable(r.description)},
              {"clientId", nullable(r.clientId)},
              {"recordedBy", r.recordedBy.value_or("")},
              {"transactionDate", r.transactionDate.value_or("")},
              {"source", normalizeTransactionSource(r.source.value_or(""))},
              {"createdAt", iso(r.createdAt)}};
}

namespace {

// The fields of a transaction's record, in the order `transactionRow` reads them.
enum TransactionField : std::size_t {
  kId,
  kGymId,
  kCategoryId,
  kAmount,
  kCurrency,
  kDescription,
  kClientId,
  kRecordedBy,
  kTransactionDate,
  kSource,
  kCreatedAt
};
const std::vector<std::string> kTransactionFields = {"id",       "gymId",      "categoryId",
                                                     "amount",   "currency",   "description",
                                                     "clientId", "recordedBy", "transactionDate",
                                                     "source",   "createdAt"};

Json textOrNull(const db::RowView& row, std::size_t field) {
  return row.isNull(field) ? Json(nullptr) : Json(std::string(row.text(field)));
}

// The record `transactionRecord` gives, straight from the stored row.
Json transactionRow(const db::RowView& row) {
  Json record = Json::object();
  auto& fields = record.get_ref<Json::object_t&>();
  auto put = [&fields](const char* key, Json value) { fields.emplace_hint(fields.end(), key, std::move(value)); };
  // In key order, so each field goes in at the end of the object's tree.
  put("amount", row.isNull(kAmount) ? 0.0 : row.real(kAmount));
  put("categoryId", std::string(row.text(kCategoryId)));
  put("clientId", textOrNull(row, kClientId));
  const auto createdAt = row.instantMs(kCreatedAt);
  put("createdAt", createdAt ? isoFromMs(*createdAt) : std::string());
  put("currency", row.isNull(kCurrency) ? std::string("USD") : std::string(row.text(kCurrency)));
  put("description", textOrNull(row, kDescription));
  put("gymId", std::string(row.text(kGymId)));
  put("id", std::string(row.text(kId)));
  put("recordedBy", std::string(row.text(kRecordedBy)));
  put("source", normalizeTransactionSource(row.text(kSource)));
  put("transactionDate", std::string(row.text(kTransactionDate)));
  return record;
}

}  // namespace

Json categoryRecord(const db::FinanceCategory& r) {
  return Json{{"id", r.id.value_or("")},
              {"gymId", r.gymId.value_or("")},
              {"name", r.name.value_or("")},
              {"type", r.type.value_or("")},
              {"isDefault", r.isDefault.value_or(false)},
              {"sortOrder", r.sortOrder.value_or(0)},
              {"archived", r.archived.value_or(false)},
              {"createdAt", iso(r.createdAt)}};
}

// ---- store ----

FinanceStore::FinanceStore(StoreContext context, Publish publish)
    : context_(std::move(context)),
      sync_(context_.sync),
      db_(context_.database, [&clock = context_.clock] { return clock.nowMs(); }),
      publish_(std::move(publish)) {
  reset();
  unfollowTables_ = sync_.onTablesChanged([this](const std::set<std::string>& tables) { refreshAfterSync(tables); });
}

FinanceStore::~FinanceStore() {
  if (unfollowTables_) unfollowTables_();
}

void FinanceStore::refreshAfterSync(const std::set<std::string>& tables) {
  const bool categories = tables.count("finance_categories") != 0;
  try {
    if (categories && !categoriesGym_.empty()) loadCategories(categoriesGym_);
    // Transactions show their category's name.
    if ((categories || tables.count("gym_finances")) && !transactionsGym_.empty())
      loadTransactions(transactionsGym_, currentMonth_);
  } catch (const std::exception& e) {
    spdlog::warn("{} reload after sync failed: {}", kTag, e.what());
  }
}

void FinanceStore::reset() {
  transactions_ = Json::array();
  categories_ = Json::array();
  const rules::CivilDate today = rules::civilFromDays(floorDiv(now(), kDayMs));
  currentMonth_ = monthStartUtc(today.year, today.month - 1);
  loading_ = false;
  error_.reset();
  currentGym_.clear();
  categoriesGym_.clear();
  transactionsGym_.clear();
  undos_.clear();
  filter_ = LedgerFilter{};
  memberNames_.clear();
  lastLedger_ = nullptr;
  publish();
}

Json FinanceStore::snapshot() const { return state(nullptr); }

Json FinanceStore::state(Json* take) const {
  const std::string language = context_.i18n.language();
  Json categories = Json::array();
  for (const auto& c : categories_) {
    Json labelled = c;
    labelled["label"] = financeCategoryLabel(c, language);
    labelled["acceptsMember"] = acceptsMember(c);
    categories.push_back(std::move(labelled));
  }
  Json dues = Json::array();
  for (const auto& c : duesCategories(categories))
    dues.push_back(Json{{"id", c.value("id", "")}, {"label", c.value("label", "")}});
  Json ledger;
  if (take && !lastLedger_.is_null()) {
    // While a month loads, the page keeps the last ledger it was shown.
    ledger = std::move(lastLedger_);
    lastLedger_ = nullptr;
  } else {
    ledger = ledgerSnapshot(categories, language);
    lastLedger_ = ledger;
  }
  Json transactions = take ? Json(std::move(*take)) : Json(transactions_);
  return Json{{"transactions", std::move(transactions)},
              {"categories", categories},
              {"duesCategories", dues},
              {"defaultDuesCategoryId", defaultDuesCategoryId(categories_)},
              {"currentMonth", isoFromMs(currentMonth_)},
              {"currentMonthMs", currentMonth_},
              {"loading", loading_},
              {"error", nullable(error_)},
              {"preferredMemberCategoryId", preferredMemberCategoryId(categories_)},
              {"todayUtc", rules::formatDateKey(rules::civilFromDays(floorDiv(now(), kDayMs)))},
              {"ledger", std::move(ledger)}};
}

std::string FinanceStore::gymCurrency() const {
  const Json gym = activeGym_ ? activeGym_() : Json(nullptr);
  const std::string currency = gym.is_object() && gym.contains("currency") && gym["currency"].is_string()
                                   ? gym["currency"].get<std::string>()
                                   : "";
  return rules::isCurrencyCode(currency) ? currency : std::string(rules::kDefaultCurrency);
}

std::string FinanceStore::memberName(const std::string& profileId) const {
  auto it = memberNames_.find(profileId);
  if (it != memberNames_.end()) return it->second;
  return context_.i18n.t("finances.formerClient");
}

Json FinanceStore::shownRows() const { return shownTransactions(transactions_, categories_, currentMonth_, filter_); }

Json FinanceStore::ledgerSnapshot(const Json& labelled, const std::string& language) const {
  const std::string locale = rules::localeTag(language);
  const std::string currency = gymCurrency();
  const LedgerFilter filter = effectiveLedgerFilter(filter_, categories_);
  const LedgerTotals totals = totalsOf(
      rowsOfMonth(transactions_, categories_, currentMonth_, nullptr), [](const Json* t) -> const Json& { return *t; },
      categories_, currency);
  auto money = [&](double amount) {
    if (auto text = rules::formatMoney(amount, currency, locale)) return *text;
    return rules::formatDecimal(amount, locale) + " " + currency;
  };
  auto sums = [](const std::map<std::string, double>& byCategory) {
    Json out = Json::object();
    for (const auto& [id, sum] : byCategory) out[id] = sum;
    return out;
  };
  Json filterCategories = Json::array();
  for (const auto& c : labelled)
    if (!c.value("archived", false))
      filterCategories.push_back(Json{{"value", c.value("id", "")}, {"label", c.value("label", "")}});

  // A month has few distinct days, categories and amounts: each is labelled once.
  std::map<std::string, const Json*, std::less<>> categoryById;
  for (const auto& c : labelled) categoryById.emplace(c.value("id", ""), &c);
  std::map<std::string, std::pair<Json, std::string>, std::less<>> days;
  std::map<std::uint64_t, std::string> amounts;  // by the amount's bits: -0 and NaN stay apart
  const std::string formerClient = context_.i18n.t("finances.formerClient");
  const auto shown = rowsOfMonth(transactions_, categories_, currentMonth_, &filter_);
  Json rows = Json::array();
  rows.get_ref<Json::array_t&>().reserve(shown.size());
  for (const Json* t : shown) {
    Json row = {{"id", (*t)["id"]},
                {"amount", (*t)["amount"]},
                {"description", (*t)["description"]},
                {"source", (*t)["source"]}};
    const Json& categoryId = (*t)["categoryId"];
    auto found = categoryId.is_string() ? categoryById.find(categoryId.get_ref<const std::string&>())
                                        : categoryById.end();
    const Json* category = found == categoryById.end() ? nullptr : found->second;
    const bool expense = category && category->value("type", "") == "expense";
    row["type"] = category ? Json(category->value("type", "")) : Json(nullptr);
    row["categoryLabel"] = category ? Json(category->value("label", "")) : Json(nullptr);
    const std::string day = dayOf(*t);
    auto dayLabels = days.find(day);
    if (dayLabels == days.end()) {
      const auto civil = rules::parseDateKey(day);
      dayLabels = days.emplace(day, std::pair(civil ? Json(rules::daysFromCivil(*civil) * kDayMs) : Json(nullptr),
                                              rules::formatIsoDate(day, locale)))
                      .first;
    }
    row["dateMs"] = dayLabels->second.first;
    row["dateLabel"] = dayLabels->second.second;
    const Json& clientId = (*t)["clientId"];
    if (clientId.is_string()) {
      auto name = memberNames_.find(clientId.get_ref<const std::string&>());
      row["clientName"] = name == memberNames_.end() ? formerClient : name->second;
    } else {
      row["clientName"] = nullptr;
    }
    const double amount = t->value("amount", 0.0);
    auto amountText = amounts.find(std::bit_cast<std::uint64_t>(amount));
    if (amountText == amounts.end())
      amountText = amounts.emplace(std::bit_cast<std::uint64_t>(amount), rules::formatDecimal(amount, locale)).first;
    row["amountLabel"] = std::string(expense ? "-" : "+") + amountText->second + " " + t->value("currency", "");
    rows.push_back(std::move(row));
  }
  const bool canExport = !rows.empty();
  const rules::CivilDate today = rules::civilFromDays(floorDiv(now(), kDayMs));
  return Json{{"monthKey", monthBoundsUtc(currentMonth_).first.substr(0, 7)},
              {"monthLabel", rules::formatMonthYearUtc(currentMonth_, locale)},
              {"previousMonthMs", addMonthsUtc(currentMonth_, -1)},
              {"nextMonthMs", addMonthsUtc(currentMonth_, 1)},
              {"thisMonthMs", monthStartUtc(today.year, today.month - 1)},
              {"currency", currency},
              {"filter", Json{{"category", filter.category}, {"type", filter.type}}},
              {"filterCategories", filterCategories},
              {"totals", Json{{"income", totals.income},
                              {"expense", totals.expense},
                              {"balance", totals.balance},
                              {"incomeLabel", "+" + money(totals.income)},
                              {"expenseLabel", "-" + money(totals.expense)},
                              {"balanceLabel", (totals.balance >= 0 ? "+" : "") + money(totals.balance)},
                              {"balanceNegative", totals.balance < 0},
                              {"incomeByCategory", sums(totals.incomeByCategory)},
                              {"expenseByCategory", sums(totals.expenseByCategory)}}},
              {"rows", std::move(rows)},
              {"canExport", canExport}};
}

Json FinanceStore::currencyOptions(const std::string& query, const std::string& current) const {
  rules::CurrencyOptionsQuery q;
  q.locale = context_.i18n.language();
  if (!current.empty()) q.current = current;
  if (!query.empty()) q.query = query;
  Json list = Json::array();
  for (const auto& option : rules::currencyOptions(q))
    list.push_back(Json{{"code", option.code}, {"name", option.name}});
  return list;
}

void FinanceStore::setLedgerFilter(const Json& partial) {
  if (partial.is_object()) {
    if (partial.contains("category") && partial["category"].is_string()) filter_.category = partial["category"];
    if (partial.contains("type") && partial["type"].is_string()) {
      const std::string type = partial["type"];
      if (type != "all" && type != "income" && type != "expense")
        throw AppError(ErrorKind::TypeError, "unknown type filter: " + type);
      filter_.type = type;
    }
  }
  publish();
}

std::map<std::string, std::string> FinanceStore::readMemberNames(const std::string& gymId, const Json& transactions) {
  // Only the members the rows mention, and of those the gym's current clients.
  std::set<std::string> mentioned;
  for (const auto& t : transactions) {
    auto it = t.find("clientId");
    if (it != t.end() && it->is_string()) mentioned.insert(it->get<std::string>());
  }
  std::map<std::string, std::string> names;
  constexpr std::size_t kChunk = 500;  // bound values per statement
  std::vector<Json> ids;
  auto readChunk = [&] {
    db::FindOptions memberships;
    memberships.where = where::all({where::eq("gymId", gymId), where::eq("role", "client"), where::isNull("deletedAt"),
                                    where::in("profileId", std::move(ids))});
    memberships.columns = {"profileId"};
    std::vector<Json> clients;
    db_.each(db::GymMembership::kSchemaKey, memberships,
             [&clients](const db::RowView& m) { clients.emplace_back(std::string(m.text(0))); });
    ids.clear();
    if (clients.empty()) return;
    db::FindOptions profiles;
    profiles.where = where::in("id", std::move(clients));
    profiles.columns = {"id", "fullName", "email"};
    db_.each(db::Profile::kSchemaKey, profiles, [&names](const db::RowView& p) {
      const std::string full = rules::trim(p.text(1));
      names[std::string(p.text(0))] = !full.empty() ? full : std::string(p.text(2));
    });
  };
  for (const auto& id : mentioned) {
    ids.emplace_back(id);
    if (ids.size() == kChunk) readChunk();
  }
  if (!ids.empty()) readChunk();
  return names;
}

Json FinanceStore::exportCsv() const {
  const Json gym = activeGym_ ? activeGym_() : Json(nullptr);
  const std::string gymName = gym.is_object() && gym.contains("name") && gym["name"].is_string()
                                  ? gym["name"].get<std::string>()
                                  : "";
  const std::string base = gymName + " " + context_.i18n.t("export.files.finances") + " " +
                           monthBoundsUtc(currentMonth_).first.substr(0, 7);
  const std::string text = buildFinanceCsv(
      shownRows(), categories_, [this](const std::string& id) { return memberName(id); }, context_.i18n);
  return Json{{"text", text}, {"fileName", rules::csvFileName(base, rules::localDateStamp(context_.clock))}};
}

void FinanceStore::publish() const {
  if (publish_) publish_(snapshot());
}

void FinanceStore::afterWrite() { sync_.requestBackgroundSync(kTag); }

void FinanceStore::setCurrentMonth(std::int64_t dateMs) {
  const rules::CivilDate d = rules::civilFromDays(floorDiv(dateMs, kDayMs));
  const std::int64_t month = monthStartUtc(d.year, d.month - 1);
  if (month == currentMonth_) return;
  currentMonth_ = month;
  publish();
}

void FinanceStore::loadCategories(const std::string& gymId) {
  db::FindOptions options;
  options.where = where::eq("gymId", gymId);
  options.orderBy = {{"sortOrder"}, {"name"}};
  Json list = Json::array();
  for (const auto& r : db_.findMany<db::FinanceCategory>(options)) list.push_back(categoryRecord(r));
  categories_ = std::move(list);
  currentGym_ = gymId;
  categoriesGym_ = gymId;
  publish();
}

void FinanceStore::loadTransactions(const std::string& gymId, std::int64_t monthMs) {
  const rules::CivilDate d = rules::civilFromDays(floorDiv(monthMs, kDayMs));
  const std::int64_t month = monthStartUtc(d.year, d.month - 1);
  transactionsGym_ = gymId;
  error_.reset();
  Json list = Json::array();
  std::map<std::string, std::string> names;
  try {
    const auto [first, last] = monthBoundsUtc(month);
    list = readMonth(gymId, first, last);
    names = readMemberNames(gymId, list);
  } catch (...) {
    // The page keeps the rows it has; the error shows over them.
    loading_ = true;
    publish();
    error_ = i18n::toUserMessage(context_.i18n, std::current_exception());
    loading_ = false;
    publish();
    throw;
  }
  // The loading state shows the rows the page has until the month is in. The
  // read is done within this turn, so that state takes the old rows over
  // instead of copying them, and the store holds the new ones before anyone
  // is told.
  Json loadingState;
  if (publish_) {
    loading_ = true;
    loadingState = state(&transactions_);
  }
  transactions_ = std::move(list);
  memberNames_ = std::move(names);
  currentMonth_ = month;
  currentGym_ = gymId;
  loading_ = false;
  if (publish_) publish_(std::move(loadingState));
  publish();
}

Json FinanceStore::readMonth(const std::string& gymId, const std::string& firstDay, const std::string& lastDay) {
  db::FindOptions options;
  options.where = where::all({where::eq("gymId", gymId), where::isNull("deletedAt"),
                              where::gte("transactionDate", firstDay), where::lte("transactionDate", lastDay)});
  options.orderBy = {{"transactionDate", true}, {"createdAt", true}};
  options.columns = kTransactionFields;
  Json list = Json::array();
  auto& rows = list.get_ref<Json::array_t&>();
  db_.each(db::GymFinance::kSchemaKey, options,
           [&rows](const db::RowView& row) { rows.push_back(transactionRow(row)); });
  return list;
}

Json FinanceStore::listClientTransactions(const std::string& gymId, const std::string& clientId, std::int64_t limit) {
  db::FindOptions options;
  options.where = where::all({where::eq("gymId", gymId), where::eq("clientId", clientId), where::isNull("deletedAt")});
  options.orderBy = {{"transactionDate", true}, {"createdAt", true}};
  options.limit = std::max<std::int64_t>(0, limit);
  const auto rows = db_.findMany<db::GymFinance>(options);
  db::FindOptions categoryOptions;
  categoryOptions.where = where::eq("gymId", gymId);
  std::map<std::string, Json> categories;
  for (const auto& c : db_.findMany<db::FinanceCategory>(categoryOptions))
    categories[c.id.value_or("")] = categoryRecord(c);
  const std::string language = context_.i18n.language();
  const std::string locale = rules::localeTag(language);
  Json list = Json::array();
  for (const auto& r : rows) {
    Json record = transactionRecord(r);
    // What the member's payment history shows of the row.
    auto category = categories.find(record.value("categoryId", ""));
    record["categoryLabel"] = category == categories.end() ? "—" : financeCategoryLabel(category->second, language);
    record["dateLabel"] = rules::formatIsoDate(dayOf(record), locale);
    const double amount = record.value("amount", 0.0);
    const std::string currency = record.value("currency", "");
    auto money = rules::formatMoney(amount, currency, locale);
    record["amountLabel"] = money ? *money : rules::formatDecimal(amount, locale) + " " + currency;
    list.push_back(std::move(record));
  }
  return list;
}

Json FinanceStore::recordTransaction(const std::string& gymId, const std::string& recordedBy,
                                     const TransactionInput& v) {
  db::GymFinance row;
  row.id = db::newId();
  row.gymId = gymId;
  row.categoryId = v.categoryId;
  row.amount = v.amount;
  row.currency = v.currency;
  row.description = v.description;
  row.clientId = v.clientId;
  row.recordedBy = recordedBy;
  row.transactionDate = v.transactionDate;
  row.createdAt = db::Instant(std::chrono::milliseconds(now()));
  row.pendingSync = true;
  db_.insert(row);
  const std::string id = *row.id;
  sync_.markPendingSync("gym_finances", id);
  afterWrite();
  try {
    loadTransactions(gymId, currentMonth_);
  } catch (const std::exception& e) {
    spdlog::warn("[financeStore] transaction saved, but the refresh failed: {}", e.what());
  }
  db::FindOptions saved;
  saved.where = where::eq("id", id);
  auto stored = db_.findFirst<db::GymFinance>(saved);
  return stored ? transactionRecord(*stored) : Json(nullptr);
}

void FinanceStore::updateTransaction(const std::string& id, const Json& patch) {
  db::FindOptions options;
  options.where = where::eq("id", id);
  options.columns = {"gymId"};
  const auto before = db_.findFirst<db::GymFinance>(options);
  if (!before) throw notFound("Transaction not found");
  refuseWhileSending(sync_, id);
  if (!patch.is_object()) throw InputError("errors.generic", "");
  // Each field is checked like a new transaction's.
  db::Row set = db::Row::object();
  auto text = [&](const char* field) -> std::optional<std::string> {
    return patch[field].is_string() ? std::optional(patch[field].get<std::string>()) : std::nullopt;
  };
  if (patch.contains("categoryId")) {
    auto v = text("categoryId");
    if (!v || v->empty()) throw InputError("finances.transaction.categoryRequired", "categoryId");
    set["categoryId"] = *v;
  }
  if (patch.contains("amount")) {
    if (!patch["amount"].is_number() || !rules::isValidAmount(patch["amount"].get<double>()))
      throw InputError("finances.transaction.invalidAmount", "amount");
    set["amount"] = patch["amount"].get<double>();
  }
  if (patch.contains("currency")) {
    auto v = text("currency");
    if (!v || !rules::isCurrencyCode(*v)) throw InputError("finances.transaction.invalidCurrency", "currency");
    set["currency"] = *v;
  }
  if (patch.contains("description")) {
    set["description"] = nullable(textOrNull(patch["description"]));
  }
  if (patch.contains("clientId")) {
    auto v = textOrNull(patch["clientId"]);
    if (v && v->empty()) v.reset();
    set["clientId"] = nullable(v);
  }
  if (patch.contains("transactionDate")) {
    auto v = text("transactionDate");
    if (!v || !rules::isDateKey(*v)) throw InputError("finances.transaction.dateRequired", "transactionDate");
    set["transactionDate"] = *v;
  }
  set["pendingSync"] = true;
  db_.update<db::GymFinance>(set, where::eq("id", id));
  sync_.markPendingSync("gym_finances", id);
  afterWrite();
  // The change is saved: a failed reload is not a failed update.
  try {
    loadTransactions(before->gymId.value_or(""), currentMonth_);
  } catch (const std::exception& e) {
    spdlog::warn("[financeStore] transaction updated, but the refresh failed: {}", e.what());
  }
}

UndoToken FinanceStore::deleteTransaction(const std::string& id) {
  db::FindOptions options;
  options.where = where::eq("id", id);
  options.columns = {"gymId", "pendingSync"};
  const auto before = db_.findFirst<db::GymFinance>(options);
  if (!before) throw notFound("Transaction not found");
  refuseWhileSending(sync_, id);
  const bool previousPending = before->pendingSync.value_or(false);
  const std::string gymId = before->gymId.value_or("");
  const std::int64_t deletedAtMs = now();
  db_.update<db::GymFinance>(db::Row{{"deletedAt", deletedAtMs}, {"pendingSync", true}}, where::eq("id", id));
  sync_.markPendingSync("gym_finances", id);
  sync_.scheduleAfterUndoWindow(kTag);
  loadTransactions(gymId, currentMonth_);
  // Tokens of deletions whose window has passed can never undo anything.
  for (auto it = undos_.begin(); it != undos_.end();) {
    const auto deletedAt = deletedAtOf(it->second.id);
    const bool live = deletedAt && insideUndoWindow(*deletedAt, now());
    it = live ? std::next(it) : undos_.erase(it);
  }
  const std::string token = db::newId();
  undos_[token] = PendingUndo{id, gymId, previousPending};
  return UndoToken{token, deletedAtMs};
}

bool FinanceStore::undo(const std::string& token) {
  auto it = undos_.find(token);
  if (it == undos_.end()) return false;
  const PendingUndo pending = it->second;
  undos_.erase(it);
  const auto deletedAt = deletedAtOf(pending.id);
  if (!deletedAt || !insideUndoWindow(*deletedAt, now())) return false;
  db_.update<db::GymFinance>(db::Row{{"deletedAt", nullptr}, {"pendingSync", pending.previousPending}},
                             where::eq("id", pending.id));
  try {
    loadTransactions(pending.gymId, currentMonth_);
  } catch (const std::exception& e) {
    spdlog::warn("[financeStore] reload after undo failed: {}", e.what());
  }
  return true;
}

std::optional<std::int64_t> FinanceStore::deletedAtOf(const std::string& id) {
  db::FindOptions options;
  options.where = where::eq("id", id);
  options.columns = {"deletedAt"};
  const auto row = db_.findFirst<db::GymFinance>(options);
  if (!row || !row->deletedAt) return std::nullopt;
  return msOf(row->deletedAt) / 1000;
}

std::optional<Json> FinanceStore::readCategory(const std::string& id) {
  db::FindOptions options;
  options.where = where::eq("id", id);
  auto row = db_.findFirst<db::FinanceCategory>(options);
  if (!row) return std::nullopt;
  return categoryRecord(*row);
}

std::vector<CategoryRef> FinanceStore::categoryRefs(const std::string& gymId, bool activeOnly) {
  db::FindOptions options;
  options.where = activeOnly ? where::all({where::eq("gymId", gymId), where::eq("archived", false)})
                             : where::eq("gymId", gymId);
  options.orderBy = {{"sortOrder"}, {"name"}};
  options.columns = {"id", "name", "sortOrder"};
  std::vector<CategoryRef> refs;
  for (const auto& r : db_.findMany<db::FinanceCategory>(options))
    refs.push_back({r.id.value_or(""), r.name.value_or(""), r.sortOrder.value_or(0)});
  return refs;
}

Json FinanceStore::createCategory(const std::string& gymId, const std::string& rawName, const std::string& type) {
  const std::string name = rules::trim(rawName);
  if (name.empty()) throw InputError("finances.category.nameRequired", "name");
  if (type != "income" && type != "expense") throw InputError("errors.generic", "type");
  const auto refs = categoryRefs(gymId, false);
  if (isDuplicateCategoryName(name, refs)) throw DuplicateFinanceCategoryNameError();
  std::int64_t maxOrder = 0;
  for (const auto& r : refs) maxOrder = std::max(maxOrder, r.sortOrder);
  db::FinanceCategory row;
  row.id = db::newId();
  row.gymId = gymId;
  row.name = name;
  row.type = type;
  row.isDefault = false;
  row.sortOrder = maxOrder + 1;
  row.archived = false;
  row.createdAt = db::Instant(std::chrono::milliseconds(now()));
  row.pendingSync = true;
  db_.insert(row);
  const std::string id = *row.id;
  sync_.markPendingSync("finance_categories", id);
  afterWrite();
  loadCategories(gymId);
  return *readCategory(id);
}

void FinanceStore::renameCategory(const std::string& id, const std::string& rawName) {
  auto category = readCategory(id);
  if (!category) throw notFound("Category not found");
  if ((*category)["isDefault"].get<bool>()) throw AppError(ErrorKind::Refusal, "Default category cannot be renamed");
  const std::string name = rules::trim(rawName);
  if (name.empty()) throw InputError("finances.category.nameRequired", "name");
  const std::string gymId = (*category)["gymId"];
  if (isDuplicateCategoryName(name, categoryRefs(gymId, false), id)) throw DuplicateFinanceCategoryNameError();
  db_.update<db::FinanceCategory>(db::Row{{"name", name}, {"pendingSync", true}}, where::eq("id", id));
  sync_.markPendingSync("finance_categories", id);
  afterWrite();
  loadCategories(gymId);
}

void FinanceStore::setArchived(const std::string& id, bool archived) {
  auto category = readCategory(id);
  if (!category) throw notFound("Category not found");
  db_.update<db::FinanceCategory>(db::Row{{"archived", archived}, {"pendingSync", true}}, where::eq("id", id));
  sync_.markPendingSync("finance_categories", id);
  afterWrite();
  loadCategories((*category)["gymId"]);
}

void FinanceStore::archiveCategory(const std::string& id) { setArchived(id, true); }
void FinanceStore::restoreCategory(const std::string& id) { setArchived(id, false); }

void FinanceStore::moveCategory(const std::string& id, const std::string& direction) {
  auto category = readCategory(id);
  if (!category) throw notFound("Category not found");
  const std::string gymId = (*category)["gymId"];
  const auto changes = categoryMoves(categoryRefs(gymId, true), id, direction);
  if (changes.empty()) return;
  // The whole move is one transaction: the list is never left half renumbered.
  // Moved rows keep any dead-letter record they have: they stay held back
  // until the user retries or discards them.
  db::Database& database = context_.database();
  database.execute("SAVEPOINT finance_move");
  try {
    for (const auto& c : changes)
      db_.update<db::FinanceCategory>(db::Row{{"sortOrder", c.sortOrder}, {"pendingSync", true}},
                                      where::eq("id", c.id));
  } catch (...) {
    try {
      database.execute("ROLLBACK TO finance_move");
      database.execute("RELEASE finance_move");
    } catch (const std::exception& e) {
      spdlog::error("{} rollback failed: {}", kTag, e.what());
    }
    throw;
  }
  database.execute("RELEASE finance_move");
  afterWrite();
  loadCategories(gymId);
}

// ---- commands ----

namespace {

// An instant given as milliseconds or as a "YYYY-MM-DD" day (UTC midnight).
std::int64_t instantArg(const bridge::Args& args, const char* key) {
  const Json v = args.value(key);
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) {
    if (auto ms = rules::parseIsoInstant(v.get<std::string>(), rules::FixedClock(0, "UTC"))) return *ms;
  }
  bridge::Args::invalid(key);
}

// The dialog sends the amount as typed; it is read here (a text that is not
// an amount is left for the record's own check to refuse).
Json withTypedAmount(Json values) {
  if (values.is_object() && values.contains("amount") && values["amount"].is_string()) {
    auto amount = rules::parseAmount(values["amount"].get<std::string>());
    values["amount"] = amount ? Json(*amount) : Json(nullptr);
  }
  return values;
}

}  // namespace

void exposeFinanceStore(bridge::Router& router, boost::asio::any_io_executor executor,
                        std::shared_ptr<FinanceStore> store,
                        std::function<std::optional<std::string>()> currentUserId) {
  bridge::StoreCommands commands(router, std::move(executor), "financeStore");
  auto user = [currentUserId]() {
    auto id = currentUserId ? currentUserId() : std::nullopt;
    if (!id || id->empty()) throw AppError(ErrorKind::NotAuthenticated, "not authenticated");
    return *id;
  };
  FinanceStore& s = *store;
  commands.on("setCurrentMonth", [&s](const bridge::Args& a) {
    s.setCurrentMonth(instantArg(a, "date"));
    return Json(nullptr);
  });
  commands.on("loadCategories", [&s](const bridge::Args& a) {
    s.loadCategories(a.text("gymId"));
    return Json(nullptr);
  });
  commands.on("loadTransactions", [&s](const bridge::Args& a) {
    s.loadTransactions(a.text("gymId"), a.has("month") ? instantArg(a, "month") : s.currentMonth());
    return Json(nullptr);
  });
  commands.on("listClientTransactions", [&s](const bridge::Args& a) {
    return s.listClientTransactions(a.text("gymId"), a.text("clientId"), a.integerOr("limit", 50));
  });
  commands.on("recordTransaction", [&s, user](const bridge::Args& a) {
    const std::string gymId = a.text("gymId");
    return s.recordTransaction(gymId, user(), transactionInputFromJson(withTypedAmount(a.object("values"))));
  });
  commands.on("updateTransaction", [&s](const bridge::Args& a) {
    s.updateTransaction(a.text("id"), withTypedAmount(a.object("patch")));
    return Json(nullptr);
  });
  commands.on("deleteTransaction", [&s](const bridge::Args& a) {
    const UndoToken t = s.deleteTransaction(a.text("id"));
    return Json{{"undoToken", t.token}, {"deletedAtMs", t.deletedAtMs}};
  });
  commands.on("undo", [&s](const bridge::Args& a) { return Json(s.undo(a.text("undoToken"))); });
  commands.on("createCategory", [&s](const bridge::Args& a) {
    return s.createCategory(a.text("gymId"), a.textOr("name"), a.textOr("type"));
  });
  commands.on("renameCategory", [&s](const bridge::Args& a) {
    s.renameCategory(a.text("id"), a.textOr("name"));
    return Json(nullptr);
  });
  commands.on("archiveCategory", [&s](const bridge::Args& a) {
    s.archiveCategory(a.text("id"));
    return Json(nullptr);
  });
  commands.on("restoreCategory", [&s](const bridge::Args& a) {
    s.restoreCategory(a.text("id"));
    return Json(nullptr);
  });
  commands.on("moveCategory", [&s](const bridge::Args& a) {
    s.moveCategory(a.text("id"), a.text("direction"));
    return Json(nullptr);
  });
  commands.on("setLedgerFilter", [&s](const bridge::Args& a) {
    s.setLedgerFilter(a.json());
    return Json(nullptr);
  });
  commands.on("exportCsv", [&s](const bridge::Args&) { return s.exportCsv(); });
  commands.on("currencyOptions",
              [&s](const bridge::Args& a) { return s.currencyOptions(a.textOr("query"), a.textOr("current")); });
  commands.on("reset", [&s](const bridge::Args&) {
    s.reset();
    return Json(nullptr);
  });
}

}  // namespace gym::stores
