/*
 * Keeps one gym's categories and one month of its transactions in memory, renders them as the JSON
 * text the finance page shows, and writes changes to the local database. Loads replace the cached
 * rows and publish; a write goes to the database first and then loads again, so the page shows
 * what was stored. Month arithmetic, totals, filters and category choices are free functions
 * without state, which exposeFinanceStore's commands reach through the store. The ledger text
 * written last is kept so that a loading state can be sent without rendering the rows again.
 * Deletions only mark the row, and a token held in memory can take them back while the undo window
 * is open.
 */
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
#include "util/json.hpp"

namespace gym::stores {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr const char* kTag = "[financeStore]";
constexpr const char* kEvent = "store://financeStore";

namespace where = db::where;

// Integer division in C++ cuts towards zero, which would put instants before 1970 on the wrong
// day: -1 / 86,400,000 is 0, while the day wanted is -1.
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

// An absent instant gives 0, which insideUndoWindow() reads as not deleted.
std::int64_t msOf(const std::optional<db::Instant>& at) { return at ? at->time_since_epoch().count() : 0; }

AppError notFound(const char* what) { return AppError(ErrorKind::NotFound, what); }

// ---- JSON text, written as the JSON serialiser writes it ----

void appendNullable(std::string& out, const std::optional<std::string>& text) {
  if (text)
    appendJsonString(out, *text);
  else
    out += "null";
}

// A dues payment taken offline is the queued call's until the backend has it:
// an edit or a deletion now would be lost or undone by the replay.
void refuseWhileSending(SyncPort& sync, const std::string& id) {
  if (sync.mirrorsQueuedCall("gym_finances", id)) throw RefusalError("dues_payment_sending");
}

}  // namespace

InputError::InputError(const std::string& key, const std::string& field)
    : AppError(ErrorKind::Input, key, key, field) {}

// Flooring the day keeps the rest between 0 and 86,399,999 for negative input too. For 90,061,001
// ms the day is 1 and the rest 3,661,001, written as T01:01:01.001Z; for -1 the day is -1 and the
// time T23:59:59.999Z.
std::string isoFromMs(std::int64_t ms) {
  const std::int64_t days = floorDiv(ms, kDayMs);
  const std::int64_t rest = ms - days * kDayMs;
  const rules::CivilDate d = rules::civilFromDays(days);
  return rules::formatDateKey(d) +
         fmt::format("T{:02}:{:02}:{:02}.{:03}Z", rest / 3'600'000, rest / 60'000 % 60, rest / 1000 % 60, rest % 1000);
}

// The deletion time comes in whole seconds, as deletedAtOf() gives it, so a deletion at 5,400 ms
// counts from 5,000 and the window closes up to 999 ms early. At the exact end of the grace period
// it is already closed.
bool insideUndoWindow(std::int64_t deletedAtSeconds, std::int64_t nowMs) {
  return deletedAtSeconds > 0 && deletedAtSeconds * 1000 + sync::UNDO_GRACE_MS > nowMs;
}

// ---- month rules ----

std::int64_t monthStartUtc(int year, int monthIndex) {
  // monthIndex counts from 0 and may lie outside 0 to 11, with the surplus carried into the year.
  // Index 12 gives January of the next year; index -1 gives December of the year before, since
  // floorDiv(-1, 12) is -1 and the month works out as 12.
  const std::int64_t y = year + floorDiv(monthIndex, 12);
  const int m = static_cast<int>(((monthIndex % 12) + 12) % 12) + 1;
  return rules::daysFromCivil(rules::CivilDate{static_cast<int>(y), m, 1}) * kDayMs;
}

std::int64_t addMonthsUtc(std::int64_t monthMs, int n) {
  const rules::CivilDate d = rules::civilFromDays(floorDiv(monthMs, kDayMs));
  // The result is the first day of the month whatever day monthMs falls on, so stepping on from
  // the 31st cannot skip a short month.
  return monthStartUtc(d.year, d.month - 1 + n);
}

// Both days belong to the month. The last one is the day before the next month starts, so month
// lengths and leap years need no table. d.month counts from 1, so as a zero-based index it already
// names the next month, and December's 12 carries into the new year.
std::pair<std::string, std::string> monthBoundsUtc(std::int64_t monthMs) {
  const rules::CivilDate d = rules::civilFromDays(floorDiv(monthMs, kDayMs));
  const std::int64_t first = monthStartUtc(d.year, d.month - 1);
  const std::int64_t next = monthStartUtc(d.year, d.month);
  return {rules::formatDateKey(rules::civilFromDays(first / kDayMs)),
          rules::formatDateKey(rules::civilFromDays(next / kDayMs - 1))};
}

// An empty or unknown source becomes "manual", so readers meet only three values.
std::string normalizeTransactionSource(std::string_view source) {
  if (source == "dues" || source == "services") return std::string(source);
  return "manual";
}

// ---- category rules ----

bool isDuplicateCategoryName(std::string_view name, const std::vector<CategoryRef>& categories,
                             std::string_view exceptId) {
  // Blanks at the ends and letter case do not make a name different: " Towels " clashes with
  // "towels". exceptId leaves out the category being renamed, so that it can change the case of
  // its own name.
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
  // Any direction other than "up" or "down" gives -1, which the range test below turns into no
  // move, just like moving the first row up.
  const std::ptrdiff_t j = direction == "up" ? i - 1 : direction == "down" ? i + 1 : -1;
  if (j < 0 || j >= static_cast<std::ptrdiff_t>(ordered.size())) return {};
  std::vector<CategoryRef> moved = ordered;
  std::swap(moved[static_cast<std::size_t>(i)], moved[static_cast<std::size_t>(j)]);
  std::vector<SortOrderChange> changes;
  // The list is renumbered from 1 and only rows whose number differs are returned, which also
  // closes gaps. With A, B, C at 1, 2, 5, moving C up gives C 2 and B 3, while A keeps 1 and is
  // not written.
  for (std::size_t k = 0; k < moved.size(); ++k) {
    const auto position = static_cast<std::int64_t>(k + 1);
    if (moved[k].sortOrder != position) changes.push_back({moved[k].id, position});
  }
  return changes;
}

std::string financeCategoryLabel(const db::FinanceCategory& category, std::string_view language) {
  const std::string name = category.name.value_or("");
  // A name the user typed is shown as typed, even if it equals the name of a default category.
  if (!category.isDefault.value_or(false)) return name;
  const std::string key = "finances.defaultCategories." + name;
  const std::string text = i18n::translate(i18n::Catalogue::embedded(), language, key);
  // translate() returning the key itself means there is no text for it; the stored name is shown
  // instead of the key.
  return text == key ? name : text;
}

std::string financeCategoryLabel(const Json& category, std::string_view language) {
  db::FinanceCategory c;
  c.name = category.value("name", "");
  c.isDefault = category.value("isDefault", false);
  return financeCategoryLabel(c, language);
}

namespace {

bool isActiveIncome(const db::FinanceCategory& c) { return c.type == "income" && !c.archived.value_or(false); }

bool isDefaultNamed(const db::FinanceCategory& c, std::initializer_list<std::string_view> names) {
  // A user's own category that happens to be called "membership" does not count as the default
  // one.
  if (!c.isDefault.value_or(false)) return false;
  const std::string name = c.name.value_or("");
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

FinanceCategories duesCategories(const FinanceCategories& categories) {
  // Keeps the order of the input, which defaultDuesCategoryId() relies on when it falls back to
  // the first entry.
  FinanceCategories income;
  for (const auto& c : categories)
    if (isActiveIncome(c)) income.push_back(c);
  return income;
}

std::string defaultDuesCategoryId(const FinanceCategories& categories) {
  const FinanceCategories income = duesCategories(categories);
  if (income.empty()) return {};
  auto membership = std::find_if(income.begin(), income.end(),
                                 [](const db::FinanceCategory& c) { return isDefaultNamed(c, {"membership"}); });
  // The default membership category wins wherever it stands; if it is archived or missing, the
  // first active income category is taken.
  return (membership != income.end() ? *membership : income.front()).id.value_or("");
}

// ---- ledger rules ----

namespace {

// Points into the given list, so use it before that list changes. A category without an id matches
// nothing.
const db::FinanceCategory* findCategory(const FinanceCategories& categories, const std::string& id) {
  for (const auto& c : categories)
    if (c.id == id) return &c;
  return nullptr;
}

std::string dayOf(const Json& transaction) { return transaction.value("transactionDate", "").substr(0, 10); }
// A view into the transaction's own text, valid only while that transaction stays in place.
std::string_view dayOf(const FinanceTransaction& t) { return std::string_view(t.transactionDate).substr(0, 10); }

}  // namespace

bool acceptsMember(const db::FinanceCategory& category) {
  if (category.type != "income") return false;
  // Income categories the user made accept a member; of the default ones only the four named here
  // do.
  return !category.isDefault.value_or(false) ||
         isDefaultNamed(category, {"membership", "personal_training", "extra_class", "other_income"});
}

std::string preferredMemberCategoryId(const FinanceCategories& categories) {
  // The names form the outer loop, so their order decides, not the order of the categories.
  // Without any of them the first active income category is used, and with no such category the id
  // is empty.
  for (const char* name : {"extra_class", "services", "other_income"})
    for (const auto& c : categories)
      if (isActiveIncome(c) && isDefaultNamed(c, {name})) return c.id.value_or("");
  for (const auto& c : categories)
    if (isActiveIncome(c)) return c.id.value_or("");
  return {};
}

// Works on a copy. The stored filter keeps the chosen category while it is archived, so the choice
// takes effect again once the category is restored.
LedgerFilter effectiveLedgerFilter(const LedgerFilter& filter, const FinanceCategories& categories) {
  LedgerFilter out = filter;
  if (out.category != "all") {
    const db::FinanceCategory* c = findCategory(categories, out.category);
    if (!c || c->archived.value_or(false)) out.category = "all";
  }
  if (out.type != "income" && out.type != "expense") out.type = "all";
  return out;
}

namespace {

// The month's rows (and, with a filter, the shown ones) without copying them.
FinanceRows rowsOfMonth(const std::vector<FinanceTransaction>& transactions, const FinanceCategories& categories,
                        std::int64_t monthMs, const LedgerFilter* filter) {
  // The first seven characters of a day key are its year and month, so a month is matched by text
  // alone.
  const std::string month = monthBoundsUtc(monthMs).first.substr(0, 7);
  std::optional<LedgerFilter> f;
  std::map<std::string, std::string, std::less<>> types;
  if (filter) {
    f = effectiveLedgerFilter(*filter, categories);
    // Types are needed only for filtering; without a filter the categories are not looked at,
    // which is why monthTransactions() can pass an empty list.
    for (const auto& c : categories) types[c.id.value_or("")] = c.type.value_or("");
  }
  FinanceRows out;
  out.reserve(transactions.size());
  for (const auto& t : transactions) {
    const std::string_view day = dayOf(t);
    // setCurrentMonth() moves the month before its rows are loaded; this test keeps the previous
    // month's rows out of the new one.
    if (day.size() < 7 || day.compare(0, 7, month) != 0) continue;
    if (f && f->category != "all" && t.categoryId != f->category) continue;
    if (f && f->type != "all") {
      auto type = types.find(t.categoryId);
      // A row whose category is not in the list has no known type and so passes neither the income
      // nor the expense filter.
      if (type == types.end() || type->second != f->type) continue;
    }
    // The rows are pointers into `transactions` and stop being valid when that vector is replaced,
    // as loadTransactions() does.
    out.push_back(&t);
  }
  return out;
}

}  // namespace

FinanceRows monthTransactions(const std::vector<FinanceTransaction>& transactions, std::int64_t monthMs) {
  return rowsOfMonth(transactions, {}, monthMs, nullptr);
}

FinanceRows shownTransactions(const std::vector<FinanceTransaction>& transactions, const FinanceCategories& categories,
                              std::int64_t monthMs, const LedgerFilter& filter) {
  return rowsOfMonth(transactions, categories, monthMs, &filter);
}

LedgerTotals ledgerTotals(const FinanceRows& monthRows, const FinanceCategories& categories,
                          std::string_view currency) {
  LedgerTotals totals;
  std::map<std::string, std::string, std::less<>> types;
  for (const auto& c : categories) types[c.id.value_or("")] = c.type.value_or("");
  for (const FinanceTransaction* t : monthRows) {
    // Amounts are not converted: rows in another currency are left out of the sums. An empty
    // currency turns the test off.
    if (!currency.empty() && t->currency != currency) continue;
    auto type = types.find(t->categoryId);
    // A row whose category is unknown belongs to neither side and does not touch the balance.
    if (type == types.end()) continue;
    const std::string& id = type->first;
    if (type->second == "income") {
      totals.income += t->amount;
      totals.incomeByCategory[id] += t->amount;
    } else if (type->second == "expense") {
      totals.expense += t->amount;
      totals.expenseByCategory[id] += t->amount;
    }
  }
  // Amounts are added with the sign they are stored with, and the category's type decides the
  // side: income of 100 and 50 with an expense of 30 gives 120.
  totals.balance = totals.income - totals.expense;
  return totals;
}

// Checks category, amount, currency and date in that order and throws at the first that fails,
// naming the field so that the page can mark it.
TransactionInput transactionInputFromJson(const Json& values) {
  if (!values.is_object()) throw InputError("errors.generic", "");
  TransactionInput in;
  // The type is tested first because value() with a text default throws when the key holds
  // something other than text; such a value should end as the field's own error.
  in.categoryId = values.value("categoryId", Json("")).is_string() ? values.value("categoryId", "") : "";
  if (in.categoryId.empty()) throw InputError("finances.transaction.categoryRequired", "categoryId");
  // A missing amount becomes null, which fails is_number() below like any other value that is no
  // number.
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
  // An empty id means no member was chosen; kept, it would tie the row to a profile that does not
  // exist.
  if (in.clientId && in.clientId->empty()) in.clientId.reset();
  return in;
}

// Columns that are absent get fixed defaults, so the page finds each key: amount 0, currency
// "USD", empty text for ids and dates. Only the description and the member stay null.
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

// The columns the ledger reads, in the order `transactionRow` reads them.
enum TransactionField : std::size_t {
  kId,
  kCategoryId,
  kAmount,
  kCurrency,
  kDescription,
  kClientId,
  kTransactionDate,
  kSource
};
// A name's index here is its enum value above: "amount" stands at 2, which is kAmount. Add or move
// a column in both places, or transactionRow() reads the wrong one.
const std::vector<std::string> kTransactionFields = {"id",          "categoryId", "amount",          "currency",
                                                     "description", "clientId",   "transactionDate", "source"};

std::optional<std::string> textOrNull(const db::RowView& row, std::size_t field) {
  if (row.isNull(field)) return std::nullopt;
  return std::string(row.text(field));
}

// The ledger's transaction, straight from the stored row (read as
// `transactionRecord` reads a record).
FinanceTransaction transactionRow(const db::RowView& row) {
  FinanceTransaction t;
  t.id = row.text(kId);
  t.categoryId = row.text(kCategoryId);
  // Null is tested before reading, so a row without an amount or currency appears as 0 and "USD",
  // the same defaults transactionRecord() uses.
  t.amount = row.isNull(kAmount) ? 0.0 : row.real(kAmount);
  t.currency = row.isNull(kCurrency) ? std::string("USD") : std::string(row.text(kCurrency));
  t.description = textOrNull(row, kDescription);
  t.clientId = textOrNull(row, kClientId);
  t.transactionDate = row.text(kTransactionDate);
  t.source = normalizeTransactionSource(row.text(kSource));
  return t;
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
  // Sets the current month and publishes an empty state, so the publish callback is already called
  // during construction.
  reset();
  unfollowTables_ = sync_.onTablesChanged([this](const std::set<std::string>& tables) { refreshAfterSync(tables); });
}

FinanceStore::~FinanceStore() {
  // The listener holds `this`; without this call a later sync would call into a destroyed store.
  if (unfollowTables_) unfollowTables_();
}

void FinanceStore::refreshAfterSync(const std::set<std::string>& tables) {
  // Only what was loaded before is loaded again: an empty gym id means that list has not been
  // asked for since the last reset.
  const bool categories = tables.count("finance_categories") != 0;
  try {
    if (categories && !categoriesGym_.empty()) loadCategories(categoriesGym_);
    // Transactions show their category's name.
    if ((categories || tables.count("gym_finances")) && !transactionsGym_.empty())
      loadTransactions(transactionsGym_, currentMonth_);
  } catch (const std::exception& e) {
    // Logged and not rethrown, because the caller is the sync's notification and not a page
    // waiting for an answer.
    spdlog::warn("{} reload after sync failed: {}", kTag, e.what());
  }
}

void FinanceStore::reset() {
  transactions_.clear();
  categories_.clear();
  // The current month is the one that contains now in UTC, like the other month rules here, and
  // not the device's local month.
  const rules::CivilDate today = rules::civilFromDays(floorDiv(now(), kDayMs));
  currentMonth_ = monthStartUtc(today.year, today.month - 1);
  loading_ = false;
  error_.reset();
  currentGym_.clear();
  categoriesGym_.clear();
  transactionsGym_.clear();
  // Tokens handed out earlier stop working: undo() answers false for them.
  undos_.clear();
  filter_ = LedgerFilter{};
  memberNames_.clear();
  // Without this, a loading state after the reset could still show the previous rows, since
  // state(true) repeats this text.
  lastLedger_.clear();
  publish();
}

std::string FinanceStore::stateText() const { return state(false); }

Json FinanceStore::snapshot() const { return Json::parse(stateText()); }

// Writes the state as text piece by piece, which spares building a JSON tree for the ledger's
// rows. Although const, it updates lastLedger_. With lastLedger set, the ledger part is the one
// written last, if there is one.
std::string FinanceStore::state(bool lastLedger) const {
  const std::string language = context_.i18n.language();
  Json categories = Json::array();
  for (const auto& c : categories_) {
    Json labelled = categoryRecord(c);
    // The labels depend on the language, so they are worked out for each state and not kept with
    // the categories. writeLedger() takes its labels from these records too.
    labelled["label"] = financeCategoryLabel(c, language);
    labelled["acceptsMember"] = acceptsMember(c);
    categories.push_back(std::move(labelled));
  }
  Json dues = Json::array();
  for (const auto& c : duesCategories(categories_))
    dues.push_back(Json{{"id", c.id.value_or("")}, {"label", financeCategoryLabel(c, language)}});
  std::string out;
  // A ledger row takes some 470 bytes of text.
  out.reserve(std::max(lastLedger_.size(), transactions_.size() * 480) + 4096);
  // From here on the braces, commas and quotes are written by hand; the result must stay valid
  // JSON, because snapshot() parses it.
  out += "{\"categories\":";
  appendJson(out, categories);
  out += ",\"duesCategories\":";
  appendJson(out, dues);
  out += ",\"defaultDuesCategoryId\":";
  appendJsonString(out, defaultDuesCategoryId(categories_));
  out += ",\"currentMonth\":";
  appendJsonString(out, isoFromMs(currentMonth_));
  out += ",\"currentMonthMs\":";
  appendJsonInteger(out, currentMonth_);
  out += ",\"loading\":";
  out += loading_ ? "true" : "false";
  out += ",\"error\":";
  appendNullable(out, error_);
  out += ",\"preferredMemberCategoryId\":";
  appendJsonString(out, preferredMemberCategoryId(categories_));
  out += ",\"todayUtc\":";
  appendJsonString(out, rules::formatDateKey(rules::civilFromDays(floorDiv(now(), kDayMs))));
  out += ",\"ledger\":";
  if (lastLedger && !lastLedger_.empty()) {
    // While a month loads, the page keeps the last ledger it was shown.
    out += lastLedger_;
    // The kept text is used once. The next state renders the ledger again and fills it with the
    // new rows.
    lastLedger_.clear();
  } else {
    // Remembers where the ledger starts, so that only this part of the text is kept.
    const std::size_t begin = out.size();
    writeLedger(out, categories, language);
    lastLedger_.assign(out, begin, std::string::npos);
  }
  out += '}';
  return out;
}

std::string FinanceStore::gymCurrency() const {
  const std::optional<db::Gym> gym = activeGym_ ? activeGym_() : std::nullopt;
  const std::string currency = gym ? gym->currency.value_or("") : std::string();
  // A gym without a valid currency code falls back to the default, so totals and labels have a
  // currency to use.
  return rules::isCurrencyCode(currency) ? currency : std::string(rules::kDefaultCurrency);
}

std::string FinanceStore::memberName(const std::string& profileId) const {
  auto it = memberNames_.find(profileId);
  if (it != memberNames_.end()) return it->second;
  // The map holds only the gym's present clients among the loaded rows; any other id is shown as a
  // former client.
  return context_.i18n.t("finances.formerClient");
}

FinanceRows FinanceStore::shownRows() const {
  return shownTransactions(transactions_, categories_, currentMonth_, filter_);
}

void FinanceStore::writeLedger(std::string& out, const Json& labelled, const std::string& language) const {
  const std::string locale = rules::localeTag(language);
  const std::string currency = gymCurrency();
  const LedgerFilter filter = effectiveLedgerFilter(filter_, categories_);
  // The totals cover the whole month while the rows further down follow the filter, so choosing a
  // filter changes the list and not the sums.
  const LedgerTotals totals = ledgerTotals(rowsOfMonth(transactions_, categories_, currentMonth_, nullptr), categories_,
                                           currency);
  auto money = [&](double amount) {
    // formatMoney() can come back empty; the label is then the plain number followed by the code.
    if (auto text = rules::formatMoney(amount, currency, locale)) return *text;
    return rules::formatDecimal(amount, locale) + " " + currency;
  };
  // Writes one JSON object of category id to sum, with a comma before each entry except the first.
  // The map keeps the ids in a fixed order.
  auto sums = [&out](const std::map<std::string, double>& byCategory) {
    out += '{';
    bool first = true;
    for (const auto& [id, sum] : byCategory) {
      if (!first) out += ',';
      first = false;
      appendJsonString(out, id);
      out += ':';
      appendJsonNumber(out, sum);
    }
    out += '}';
  };
  Json filterCategories = Json::array();
  // Archived categories are not offered, in line with effectiveLedgerFilter(), which would turn a
  // choice of one back into "all".
  for (const auto& c : labelled)
    if (!c.value("archived", false))
      filterCategories.push_back(Json{{"value", c.value("id", "")}, {"label", c.value("label", "")}});
  const rules::CivilDate today = rules::civilFromDays(floorDiv(now(), kDayMs));

  out += "{\"monthKey\":";
  appendJsonString(out, monthBoundsUtc(currentMonth_).first.substr(0, 7));
  out += ",\"monthLabel\":";
  appendJsonString(out, rules::formatMonthYearUtc(currentMonth_, locale));
  // Previous and next are counted from the month shown, thisMonthMs from the present instant, so
  // the page needs no date arithmetic to move about.
  out += ",\"previousMonthMs\":";
  appendJsonInteger(out, addMonthsUtc(currentMonth_, -1));
  out += ",\"nextMonthMs\":";
  appendJsonInteger(out, addMonthsUtc(currentMonth_, 1));
  out += ",\"thisMonthMs\":";
  appendJsonInteger(out, monthStartUtc(today.year, today.month - 1));
  out += ",\"currency\":";
  appendJsonString(out, currency);
  out += ",\"filter\":{\"category\":";
  appendJsonString(out, filter.category);
  out += ",\"type\":";
  appendJsonString(out, filter.type);
  out += "},\"filterCategories\":";
  appendJson(out, filterCategories);
  out += ",\"totals\":{\"income\":";
  appendJsonNumber(out, totals.income);
  out += ",\"expense\":";
  appendJsonNumber(out, totals.expense);
  out += ",\"balance\":";
  appendJsonNumber(out, totals.balance);
  out += ",\"incomeLabel\":";
  appendJsonString(out, "+" + money(totals.income));
  out += ",\"expenseLabel\":";
  appendJsonString(out, "-" + money(totals.expense));
  out += ",\"balanceLabel\":";
  // A negative balance brings its own minus from the formatter, so only zero and above get a sign
  // here.
  appendJsonString(out, (totals.balance >= 0 ? "+" : "") + money(totals.balance));
  out += ",\"balanceNegative\":";
  out += totals.balance < 0 ? "true" : "false";
  out += ",\"incomeByCategory\":";
  sums(totals.incomeByCategory);
  out += ",\"expenseByCategory\":";
  sums(totals.expenseByCategory);
  out += "},\"rows\":[";

  // A month has few distinct categories, days and amounts: the text of each
  // is written once.
  struct CategoryText {
    std::string text;  // the row's type and category label
    bool expense = false;
  };
  std::map<std::string, CategoryText, std::less<>> categoryTexts;
  for (const auto& c : labelled) {
    CategoryText entry;
    // The fragment starts with a comma and is complete JSON after it, so each row can append it as
    // it is.
    entry.text = ",\"type\":";
    appendJsonString(entry.text, c.value("type", ""));
    entry.text += ",\"categoryLabel\":";
    appendJsonString(entry.text, c.value("label", ""));
    entry.expense = c.value("type", "") == "expense";
    categoryTexts.emplace(c.value("id", ""), std::move(entry));
  }
  // For rows whose category is not loaded: type and label are null, and the amount gets a plus
  // sign because expense is false.
  const CategoryText unknownCategory{",\"type\":null,\"categoryLabel\":null", false};
  std::map<std::string, std::string, std::less<>> dayTexts;
  std::map<std::uint64_t, std::string> amounts;  // by the amount's bits: -0 and NaN stay apart
  const std::string formerClient = context_.i18n.t("finances.formerClient");
  std::string label;
  // Filters with the stored filter; rowsOfMonth() turns it into the effective one itself, so the
  // rows agree with the filter written above.
  const auto shown = rowsOfMonth(transactions_, categories_, currentMonth_, &filter_);
  bool first = true;
  for (const FinanceTransaction* t : shown) {
    out += first ? "{\"id\":" : ",{\"id\":";
    first = false;
    appendJsonString(out, t->id);
    out += ",\"categoryId\":";
    appendJsonString(out, t->categoryId);
    out += ",\"amount\":";
    appendJsonNumber(out, t->amount);
    out += ",\"currency\":";
    appendJsonString(out, t->currency);
    out += ",\"description\":";
    appendNullable(out, t->description);
    out += ",\"clientId\":";
    appendNullable(out, t->clientId);
    out += ",\"transactionDate\":";
    appendJsonString(out, t->transactionDate);
    out += ",\"source\":";
    appendJsonString(out, t->source);
    auto found = categoryTexts.find(t->categoryId);
    const CategoryText& category = found == categoryTexts.end() ? unknownCategory : found->second;
    out += category.text;
    const std::string_view day = dayOf(*t);
    auto dayText = dayTexts.find(day);
    if (dayText == dayTexts.end()) {
      std::string text = ",\"dateMs\":";
      // dateMs is midnight UTC of the day in milliseconds: day number 1 gives 86,400,000. A day
      // that cannot be parsed gives null, and the row is still listed.
      if (const auto civil = rules::parseDateKey(std::string(day)))
        appendJsonInteger(text, rules::daysFromCivil(*civil) * kDayMs);
      else
        text += "null";
      text += ",\"dateLabel\":";
      appendJsonString(text, rules::formatIsoDate(std::string(day), locale));
      // The key is an owned copy, because `day` is only a view into the transaction's text.
      dayText = dayTexts.emplace(std::string(day), std::move(text)).first;
    }
    out += dayText->second;
    out += ",\"clientName\":";
    if (t->clientId) {
      auto name = memberNames_.find(*t->clientId);
      // A member id without a name belongs to someone who is no longer a client here; a row
      // without a member id gets null instead.
      appendJsonString(out, name == memberNames_.end() ? formerClient : name->second);
    } else {
      out += "null";
    }
    auto amountText = amounts.find(std::bit_cast<std::uint64_t>(t->amount));
    if (amountText == amounts.end())
      amountText =
          amounts.emplace(std::bit_cast<std::uint64_t>(t->amount), rules::formatDecimal(t->amount, locale)).first;
    // The sign follows the category's type and is not taken from the amount: 25 in an expense
    // category reads as minus 25, followed by the currency. The cached amount text is therefore
    // usable for both types.
    label.assign(category.expense ? "-" : "+");
    label += amountText->second;
    label += ' ';
    label += t->currency;
    out += ",\"amountLabel\":";
    appendJsonString(out, label);
    out += '}';
  }
  out += "],\"canExport\":";
  // exportCsv() writes the same filtered rows, so with none shown there is nothing to export.
  out += shown.empty() ? "false" : "true";
  out += '}';
}

Json FinanceStore::currencyOptions(const std::string& query, const std::string& current) const {
  rules::CurrencyOptionsQuery q;
  q.locale = context_.i18n.language();
  // Empty arguments mean not given, so they are left unset and not passed on as empty text.
  if (!current.empty()) q.current = current;
  if (!query.empty()) q.query = query;
  Json list = Json::array();
  for (const auto& option : rules::currencyOptions(q))
    list.push_back(Json{{"code", option.code}, {"name", option.name}});
  return list;
}

void FinanceStore::setLedgerFilter(const Json& partial) {
  if (partial.is_object()) {
    // Only the keys present change the filter. The category is not checked here, because
    // effectiveLedgerFilter() handles an unknown id each time the filter is used.
    if (partial.contains("category") && partial["category"].is_string()) filter_.category = partial["category"];
    if (partial.contains("type") && partial["type"].is_string()) {
      const std::string type = partial["type"];
      // Refused instead of turned into "all", so a page sending a wrong type hears about it.
      if (type != "all" && type != "income" && type != "expense")
        throw AppError(ErrorKind::TypeError, "unknown type filter: " + type);
      filter_.type = type;
    }
  }
  publish();
}

std::map<std::string, std::string> FinanceStore::readMemberNames(const std::string& gymId,
                                                                 const std::vector<FinanceTransaction>& transactions) {
  // Only the members the rows mention, and of those the gym's current clients.
  std::set<std::string> mentioned;
  // The set holds each member once, however many rows mention them, which keeps the list of bound
  // values short.
  for (const auto& t : transactions)
    if (t.clientId) mentioned.insert(*t.clientId);
  std::map<std::string, std::string> names;
  constexpr std::size_t kChunk = 500;  // bound values per statement
  std::vector<Json> ids;
  // Reads one batch in two steps: the memberships decide which ids are current clients of the gym,
  // then the profiles give the names for those only. An id that fails the first step gets no name
  // and is later shown as a former client.
  auto readChunk = [&] {
    db::FindOptions memberships;
    memberships.where = where::all({where::eq("gymId", gymId), where::eq("role", "client"), where::isNull("deletedAt"),
                                    where::in("profileId", std::move(ids))});
    memberships.columns = {"profileId"};
    std::vector<Json> clients;
    db_.each(db::GymMembership::kSchemaKey, memberships,
             [&clients](const db::RowView& m) { clients.emplace_back(std::string(m.text(0))); });
    // The ids were moved into the query above, which leaves the vector in an unspecified state;
    // clearing it makes it ready for the next batch.
    ids.clear();
    if (clients.empty()) return;
    db::FindOptions profiles;
    profiles.where = where::in("id", std::move(clients));
    profiles.columns = {"id", "fullName", "email"};
    db_.each(db::Profile::kSchemaKey, profiles, [&names](const db::RowView& p) {
      // A name of blanks only counts as missing, and the e-mail is shown in its place.
      const std::string full = rules::trim(p.text(1));
      names[std::string(p.text(0))] = !full.empty() ? full : std::string(p.text(2));
    });
  };
  for (const auto& id : mentioned) {
    ids.emplace_back(id);
    if (ids.size() == kChunk) readChunk();
  }
  // The last batch is usually not full: 1,201 members are read as 500, 500 and 201.
  if (!ids.empty()) readChunk();
  return names;
}

Json FinanceStore::exportCsv() const {
  const std::optional<db::Gym> gym = activeGym_ ? activeGym_() : std::nullopt;
  const std::string gymName = gym ? gym->name.value_or("") : std::string();
  // The file name carries the month shown, so exports of different months can be told apart; the
  // text holds the rows left by the current filter.
  const std::string base = gymName + " " + context_.i18n.t("export.files.finances") + " " +
                           monthBoundsUtc(currentMonth_).first.substr(0, 7);
  const std::string text = buildFinanceCsv(
      shownRows(), categories_, [this](const std::string& id) { return memberName(id); }, context_.i18n);
  return Json{{"text", text}, {"fileName", rules::csvFileName(base, rules::localDateStamp(context_.clock))}};
}

void FinanceStore::publish() const {
  // Without a listener nothing is rendered, and lastLedger_ stays as it is.
  if (publish_) publish_(state(false));
}

void FinanceStore::afterWrite() { sync_.requestBackgroundSync(kTag); }

// Accepts any instant and moves to the start of its UTC month. It does not load anything: until
// loadTransactions() runs, rows of the old month are filtered out and the ledger can be empty.
void FinanceStore::setCurrentMonth(std::int64_t dateMs) {
  const rules::CivilDate d = rules::civilFromDays(floorDiv(dateMs, kDayMs));
  const std::int64_t month = monthStartUtc(d.year, d.month - 1);
  // The same month again publishes nothing, so calling this with each opening of the dashboard
  // costs no rendering.
  if (month == currentMonth_) return;
  currentMonth_ = month;
  publish();
}

void FinanceStore::loadCategories(const std::string& gymId) {
  db::FindOptions options;
  // Archived categories are loaded too, because transactions recorded under them still need their
  // type and label.
  options.where = where::eq("gymId", gymId);
  options.orderBy = {{"sortOrder"}, {"name"}};
  categories_ = db_.findMany<db::FinanceCategory>(options);
  currentGym_ = gymId;
  // Remembered so that refreshAfterSync() knows which gym to read again.
  categoriesGym_ = gymId;
  publish();
}

void FinanceStore::loadTransactions(const std::string& gymId, std::int64_t monthMs) {
  // Any instant of the month will do; it is brought to the month's first day before the bounds are
  // taken.
  const rules::CivilDate d = rules::civilFromDays(floorDiv(monthMs, kDayMs));
  const std::int64_t month = monthStartUtc(d.year, d.month - 1);
  // Set before the read, so that a later sync tries this gym again even if the read below fails.
  transactionsGym_ = gymId;
  error_.reset();
  // The rows and names are read into locals first, so a failure in either query leaves the cached
  // ones as they were.
  std::vector<FinanceTransaction> list;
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
    // Rethrown so that the caller learns of it as well; callers that have already saved something
    // catch and log it.
    throw;
  }
  // The loading state shows the ledger the page has until the month is in.
  // The read is done within this turn, so that state takes the last ledger
  // text over instead of writing it again, and the store holds the new rows
  // before anyone is told.
  std::string loadingState;
  if (publish_) {
    loading_ = true;
    // Rendered while rows, names and month are still the old ones, so the state agrees with
    // itself: the old month stands over the old ledger.
    loadingState = state(true);
  }
  transactions_ = std::move(list);
  memberNames_ = std::move(names);
  currentMonth_ = month;
  currentGym_ = gymId;
  loading_ = false;
  if (publish_) publish_(std::move(loadingState));
  // This second state renders the new ledger and is the one that ends the loading.
  publish();
}

std::vector<FinanceTransaction> FinanceStore::readMonth(const std::string& gymId, const std::string& firstDay,
                                                        const std::string& lastDay) {
  db::FindOptions options;
  // Days are compared as text, which works because year, month and day have fixed widths. Both
  // bounds belong to the month, and deleted rows are left out.
  options.where = where::all({where::eq("gymId", gymId), where::isNull("deletedAt"),
                              where::gte("transactionDate", firstDay), where::lte("transactionDate", lastDay)});
  // Newest day first; within one day the row created last comes first.
  options.orderBy = {{"transactionDate", true}, {"createdAt", true}};
  options.columns = kTransactionFields;
  std::vector<FinanceTransaction> rows;
  db_.each(db::GymFinance::kSchemaKey, options,
           [&rows](const db::RowView& row) { rows.push_back(transactionRow(row)); });
  return rows;
}

// Reads straight from the database and leaves the cached month, the filter and the published state
// alone, so a member's page can ask while the ledger shows something else.
Json FinanceStore::listClientTransactions(const std::string& gymId, const std::string& clientId, std::int64_t limit) {
  db::FindOptions options;
  options.where = where::all({where::eq("gymId", gymId), where::eq("clientId", clientId), where::isNull("deletedAt")});
  options.orderBy = {{"transactionDate", true}, {"createdAt", true}};
  // A negative limit is raised to 0 before it reaches the query.
  options.limit = std::max<std::int64_t>(0, limit);
  const auto rows = db_.findMany<db::GymFinance>(options);
  db::FindOptions categoryOptions;
  categoryOptions.where = where::eq("gymId", gymId);
  std::map<std::string, db::FinanceCategory> categories;
  // Read for the gym asked about, because categories_ may be empty or belong to another gym.
  // Indexed by id, so each row finds its label without a search.
  for (auto& c : db_.findMany<db::FinanceCategory>(categoryOptions)) categories[c.id.value_or("")] = std::move(c);
  const std::string language = context_.i18n.language();
  const std::string locale = rules::localeTag(language);
  Json list = Json::array();
  for (const auto& r : rows) {
    Json record = transactionRecord(r);
    // What the member's payment history shows of the row.
    auto category = categories.find(record.value("categoryId", ""));
    // A row whose category cannot be found still appears in the history, with a dash as its label.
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
  // The id is made here and not by the backend, so the row can be shown, edited and marked for
  // sync straight away.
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
  // Marks the row as not yet sent; markPendingSync() below then tells the sync about it, and
  // afterWrite() asks for a run.
  row.pendingSync = true;
  db_.insert(row);
  const std::string id = *row.id;
  sync_.markPendingSync("gym_finances", id);
  afterWrite();
  // The row is already stored, so a failing reload is only logged; reported as an error, it could
  // lead the user to enter the payment twice.
  try {
    // Loads the month on view, not the month of the new row: a payment dated in another month is
    // saved but does not appear until that month is opened.
    loadTransactions(gymId, currentMonth_);
  } catch (const std::exception& e) {
    spdlog::warn("[financeStore] transaction saved, but the refresh failed: {}", e.what());
  }
  // Read back from the database, so the answer is the row as stored.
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
  // Checked before anything is validated or written, so a refused edit leaves the row untouched.
  refuseWhileSending(sync_, id);
  if (!patch.is_object()) throw InputError("errors.generic", "");
  // Each field is checked like a new transaction's.
  db::Row set = db::Row::object();
  auto text = [&](const char* field) -> std::optional<std::string> {
    // Call this only after contains(): the patch is const, and indexing a missing key of a const
    // JSON object is undefined behaviour.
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
    // A null, or any value that is not text, clears the description.
    set["description"] = nullable(textOrNull(patch["description"]));
  }
  if (patch.contains("clientId")) {
    auto v = textOrNull(patch["clientId"]);
    // An empty id takes the member off the row, as in a new transaction.
    if (v && v->empty()) v.reset();
    set["clientId"] = nullable(v);
  }
  if (patch.contains("transactionDate")) {
    auto v = text("transactionDate");
    if (!v || !rules::isDateKey(*v)) throw InputError("finances.transaction.dateRequired", "transactionDate");
    set["transactionDate"] = *v;
  }
  // All checks are done by now, so a bad field cannot leave a half-applied patch. Fields missing
  // from the patch are not in the set and keep their values.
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
  // Kept for undo(): it tells whether the row already had unsent changes before the deletion.
  const bool previousPending = before->pendingSync.value_or(false);
  const std::string gymId = before->gymId.value_or("");
  const std::int64_t deletedAtMs = now();
  // The row stays in the table with its deletion time; reads leave it out through their test on
  // deletedAt, and undo() only has to clear that field.
  db_.update<db::GymFinance>(db::Row{{"deletedAt", deletedAtMs}, {"pendingSync", true}}, where::eq("id", id));
  sync_.markPendingSync("gym_finances", id);
  // Scheduled for after the undo window and not requested at once like other writes, so that the
  // deletion can still be taken back here first.
  sync_.scheduleAfterUndoWindow(kTag);
  loadTransactions(gymId, currentMonth_);
  // Tokens of deletions whose window has passed can never undo anything.
  for (auto it = undos_.begin(); it != undos_.end();) {
    const auto deletedAt = deletedAtOf(it->second.id);
    // The deletion time is read from the database: a row that was restored or has gone has none,
    // and its token is dropped too.
    const bool live = deletedAt && insideUndoWindow(*deletedAt, now());
    it = live ? std::next(it) : undos_.erase(it);
  }
  const std::string token = db::newId();
  // previousPending goes with the token, because the row itself now says pending in either case.
  undos_[token] = PendingUndo{id, gymId, previousPending};
  return UndoToken{token, deletedAtMs};
}

bool FinanceStore::undo(const std::string& token) {
  auto it = undos_.find(token);
  if (it == undos_.end()) return false;
  const PendingUndo pending = it->second;
  // Erased before the checks, so a token works once, even when the answer is false.
  undos_.erase(it);
  const auto deletedAt = deletedAtOf(pending.id);
  // Judged by the row's present deletion time: one that is no longer deleted, or was deleted too
  // long ago, is left as it is.
  if (!deletedAt || !insideUndoWindow(*deletedAt, now())) return false;
  // The pending mark goes back to its earlier value. A row that was fully sent before the deletion
  // is again not pending, while one with an unsent edit stays pending and is not forgotten.
  db_.update<db::GymFinance>(db::Row{{"deletedAt", nullptr}, {"pendingSync", pending.previousPending}},
                             where::eq("id", pending.id));
  try {
    loadTransactions(pending.gymId, currentMonth_);
  } catch (const std::exception& e) {
    spdlog::warn("[financeStore] reload after undo failed: {}", e.what());
  }
  // The restore is already stored, so the answer is true even when the reload failed.
  return true;
}

std::optional<std::int64_t> FinanceStore::deletedAtOf(const std::string& id) {
  db::FindOptions options;
  options.where = where::eq("id", id);
  options.columns = {"deletedAt"};
  const auto row = db_.findFirst<db::GymFinance>(options);
  // A missing row and a row that is not deleted look the same to callers: neither can be undone.
  if (!row || !row->deletedAt) return std::nullopt;
  return msOf(row->deletedAt) / 1000;
}

std::optional<db::FinanceCategory> FinanceStore::readCategory(const std::string& id) {
  db::FindOptions options;
  options.where = where::eq("id", id);
  return db_.findFirst<db::FinanceCategory>(options);
}

std::vector<CategoryRef> FinanceStore::categoryRefs(const std::string& gymId, bool activeOnly) {
  db::FindOptions options;
  // Moves use the active rows only, so a category changes places with the neighbour the user sees;
  // the checks for duplicate names use all of them.
  options.where = activeOnly ? where::all({where::eq("gymId", gymId), where::eq("archived", false)})
                             : where::eq("gymId", gymId);
  // The same order as loadCategories(), so "up" and "down" mean what the shown list suggests.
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
  // Archived categories are included, so their names stay taken and restoring one cannot produce
  // two of the same name.
  const auto refs = categoryRefs(gymId, false);
  if (isDuplicateCategoryName(name, refs)) throw DuplicateFinanceCategoryNameError();
  // The new category goes to the end, after the archived ones too: orders 1, 2 and 7 give 8, and a
  // gym without categories starts at 1.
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
  return categoryRecord(*readCategory(id));
}

void FinanceStore::renameCategory(const std::string& id, const std::string& rawName) {
  auto category = readCategory(id);
  if (!category) throw notFound("Category not found");
  // A default category's name is also its translation key and the text isDefaultNamed() looks for,
  // so a new name would lose both the label and rules such as the default for dues.
  if (category->isDefault.value_or(false)) throw AppError(ErrorKind::Refusal, "Default category cannot be renamed");
  const std::string name = rules::trim(rawName);
  if (name.empty()) throw InputError("finances.category.nameRequired", "name");
  const std::string gymId = category->gymId.value_or("");
  // Passing its own id lets the category keep its name or change only the case.
  if (isDuplicateCategoryName(name, categoryRefs(gymId, false), id)) throw DuplicateFinanceCategoryNameError();
  db_.update<db::FinanceCategory>(db::Row{{"name", name}, {"pendingSync", true}}, where::eq("id", id));
  sync_.markPendingSync("finance_categories", id);
  afterWrite();
  loadCategories(gymId);
}

void FinanceStore::setArchived(const std::string& id, bool archived) {
  auto category = readCategory(id);
  if (!category) throw notFound("Category not found");
  // Archiving keeps the row, so transactions recorded under it still find their type and label.
  db_.update<db::FinanceCategory>(db::Row{{"archived", archived}, {"pendingSync", true}}, where::eq("id", id));
  sync_.markPendingSync("finance_categories", id);
  afterWrite();
  loadCategories(category->gymId.value_or(""));
}

void FinanceStore::archiveCategory(const std::string& id) { setArchived(id, true); }
void FinanceStore::restoreCategory(const std::string& id) { setArchived(id, false); }

void FinanceStore::moveCategory(const std::string& id, const std::string& direction) {
  auto category = readCategory(id);
  if (!category) throw notFound("Category not found");
  const std::string gymId = category->gymId.value_or("");
  const auto changes = categoryMoves(categoryRefs(gymId, true), id, direction);
  // An unknown direction, an archived category, or a step past either end changes nothing; no
  // write, sync or publish follows.
  if (changes.empty()) return;
  // The whole move is one transaction: the list is never left half renumbered.
  // Moved rows keep any dead-letter record they have: they stay held back
  // until the user retries or discards them.
  db::Database& database = context_.database();
  // A savepoint also works inside a transaction that is already open, where starting another one
  // would fail.
  database.execute("SAVEPOINT finance_move");
  try {
    for (const auto& c : changes)
      db_.update<db::FinanceCategory>(db::Row{{"sortOrder", c.sortOrder}, {"pendingSync", true}},
                                      where::eq("id", c.id));
  } catch (...) {
    try {
      // Rolling back to a savepoint undoes the updates but leaves the savepoint open, so it has to
      // be released as well.
      database.execute("ROLLBACK TO finance_move");
      database.execute("RELEASE finance_move");
    } catch (const std::exception& e) {
      spdlog::error("{} rollback failed: {}", kTag, e.what());
    }
    // Rethrows the error that stopped the updates; a failing rollback is only logged and does not
    // hide it.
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
  // A fractional number loses its fraction here, so the result is whole milliseconds.
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) {
    // The fixed UTC clock makes a plain day mean midnight UTC on every device, which the month
    // rules of this store expect; with the local zone the first of a month could fall into the
    // month before.
    if (auto ms = rules::parseIsoInstant(v.get<std::string>(), rules::FixedClock(0, "UTC"))) return *ms;
  }
  // Reached for a missing value, another type or text that does not parse. No return follows, so
  // this call has to throw.
  bridge::Args::invalid(key);
}

// The dialog sends the amount as typed; it is read here (a text that is not
// an amount is left for the record's own check to refuse).
Json withTypedAmount(Json values) {
  // An amount that is already a number passes through unchanged.
  if (values.is_object() && values.contains("amount") && values["amount"].is_string()) {
    auto amount = rules::parseAmount(values["amount"].get<std::string>());
    // Null fails the is_number() test in transactionInputFromJson() and updateTransaction(), which
    // then report the amount field.
    values["amount"] = amount ? Json(*amount) : Json(nullptr);
  }
  return values;
}

}  // namespace

void exposeFinanceStore(bridge::Router& router, boost::asio::any_io_executor executor,
                        std::shared_ptr<FinanceStore> store,
                        std::function<std::optional<std::string>()> currentUserId) {
  bridge::StoreCommands commands(router, std::move(executor), "financeStore");
  // Asked at each call and not once at set-up, so a transaction is recorded under whoever is
  // signed in at that moment; with nobody signed in it is refused before anything is written.
  auto user = [currentUserId]() {
    auto id = currentUserId ? currentUserId() : std::nullopt;
    if (!id || id->empty()) throw AppError(ErrorKind::NotAuthenticated, "not authenticated");
    return *id;
  };
  // The handlers capture this reference and not the shared pointer, so the store must live as long
  // as the router can call them.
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
    // Without a month the one on view is loaded again.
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
    // The page hands undoToken back to the "undo" command; deletedAtMs tells it when the undo
    // window began.
    return Json{{"undoToken", t.token}, {"deletedAtMs", t.deletedAtMs}};
  });
  commands.on("undo", [&s](const bridge::Args& a) { return Json(s.undo(a.text("undoToken"))); });
  commands.on("createCategory", [&s](const bridge::Args& a) {
    // Name and type are read with textOr, which leaves judging an empty one to the store, whose
    // error names the field.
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
    // The whole argument object is the partial filter, so the page may send the category, the type
    // or both.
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
