#pragma once
// The finance store `financeStore`: the active gym's transactions of one UTC
// month and its finance categories. Writes go to the local database first,
// flagged for the push; deletes are soft and can be undone inside the undo
// window.
//
// Page commands ("plugin:financeStore|<op>"): setCurrentMonth {date},
// loadCategories {gymId}, loadTransactions {gymId, month}, listClientTransactions
// {gymId, clientId, limit}, recordTransaction {gymId, values}, updateTransaction
// {id, patch}, deleteTransaction {id} -> {undoToken, deletedAtMs}, undo
// {undoToken} -> bool, createCategory {gymId, name, type}, renameCategory {id,
// name}, archiveCategory {id}, restoreCategory {id}, moveCategory {id,
// direction}, reset. The signed-in user is the recorder of new transactions.
// State: "store://financeStore" {categories (each with its `label` in the
// interface language), duesCategories ([{id, label}], the categories a dues
// payment may go to), defaultDuesCategoryId, currentMonth (ISO-8601 text of
// the instant), currentMonthMs, loading, error, preferredMemberCategoryId,
// todayUtc, ledger}. `ledger` is what the ledger screen shows of the month:
// {monthKey, monthLabel, previousMonthMs, nextMonthMs, thisMonthMs (the
// current UTC month), currency, filter, filterCategories, totals, rows,
// canExport}; each row carries the fields the edit dialog starts from (id,
// categoryId, amount, currency, description, clientId, transactionDate,
// source) and the texts the table shows. `setLedgerFilter {category?,
// type?}` changes its filter and `exportCsv` -> {text, fileName} writes its
// rows as CSV; `currencyOptions {query?, current?}` lists the currency
// picker's choices. Each category also carries `acceptsMember`. The store
// writes the state as JSON text itself (a month can hold thousands of rows).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "db/query.hpp"
#include "db/records.hpp"
#include "rules/clock.hpp"
#include "stores/store_context.hpp"
#include "util/error.hpp"

namespace gym::bridge {
class Router;
class EventHub;
}  // namespace gym::bridge

namespace gym::stores {

using Json = nlohmann::json;

// ISO-8601 UTC text with milliseconds of an instant in milliseconds.
std::string isoFromMs(std::int64_t ms);
// True while a soft delete stamped `deletedAtSeconds` can still be undone at `nowMs`.
bool insideUndoWindow(std::int64_t deletedAtSeconds, std::int64_t nowMs);

// A form error: `code` (and the message) is its catalogue key, translated into
// the user message; `field` is the form field it belongs to.
class InputError : public AppError {
 public:
  InputError(const std::string& key, const std::string& field);
};

class DuplicateFinanceCategoryNameError : public AppError {
 public:
  DuplicateFinanceCategoryNameError()
      : AppError(ErrorKind::DuplicateFinanceCategoryName, "finance category name already used in this gym") {}
};

// ---- UTC month rules ----
// UTC 00:00 of the first day; month indexes outside 0..11 roll into the
// neighbouring years.
std::int64_t monthStartUtc(int year, int monthIndex);
std::int64_t addMonthsUtc(std::int64_t monthMs, int n);
// The month's first and last calendar days, "YYYY-MM-DD" in UTC.
std::pair<std::string, std::string> monthBoundsUtc(std::int64_t monthMs);
// "manual", "dues" or "services"; anything else reads as "manual".
std::string normalizeTransactionSource(std::string_view source);

// ---- category rules ----
struct CategoryRef {
  std::string id;
  std::string name;
  std::int64_t sortOrder = 0;
};
// True when the trimmed, lower-cased name equals that of any category other than `exceptId`.
bool isDuplicateCategoryName(std::string_view name, const std::vector<CategoryRef>& categories,
                             std::string_view exceptId = {});
struct SortOrderChange {
  std::string id;
  std::int64_t sortOrder = 0;
  bool operator==(const SortOrderChange&) const = default;
};
// The sort-order changes of moving `id` one place "up" or "down" in `ordered`;
// the whole list is renumbered 1..n, so gaps and duplicates are repaired.
std::vector<SortOrderChange> categoryMoves(const std::vector<CategoryRef>& ordered, std::string_view id,
                                           std::string_view direction);
using FinanceCategories = std::vector<db::FinanceCategory>;
// A default category's translated label (its name when the key is missing); a
// custom one's name. The JSON form reads the category's record as the state
// carries it ({name, isDefault}).
std::string financeCategoryLabel(const db::FinanceCategory& category, std::string_view language);
std::string financeCategoryLabel(const Json& category, std::string_view language);
// The categories a dues payment may go to: the income ones not archived, in
// the order given.
FinanceCategories duesCategories(const FinanceCategories& categories);
// Among those, the id of the default category named "membership", else the
// first one's id, else the empty text.
std::string defaultDuesCategoryId(const FinanceCategories& categories);

// ---- ledger rules ----
// A category accepts a member: an income category that is custom or one of
// the defaults "membership", "personal_training", "extra_class", "other_income".
bool acceptsMember(const db::FinanceCategory& category);
// The category a one-off payment from a member starts on: among the active
// income categories the default "extra_class", then "services", then
// "other_income", else the first one; empty when there is none.
std::string preferredMemberCategoryId(const FinanceCategories& categories);

// A transaction of the ledger's month, as the store holds it.
struct FinanceTransaction {
  std::string id;
  std::string categoryId;
  double amount = 0;
  std::string currency;
  std::optional<std::string> description;
  std::optional<std::string> clientId;
  std::string transactionDate;
  std::string source;  // normalised: "manual", "dues" or "services"
  bool operator==(const FinanceTransaction&) const = default;
};
// Rows held elsewhere (the store's month), in order.
using FinanceRows = std::vector<const FinanceTransaction*>;

struct LedgerFilter {
  std::string category = "all";  // "all" or a category id
  std::string type = "all";      // "all", "income" or "expense"
};
// The filter as it applies: a category that is no longer active counts as "all".
LedgerFilter effectiveLedgerFilter(const LedgerFilter& filter, const FinanceCategories& categories);
// The transactions dated in the UTC month of `monthMs`.
FinanceRows monthTransactions(const std::vector<FinanceTransaction>& transactions, std::int64_t monthMs);
// The rows shown: the month's, then the category and the type filter.
FinanceRows shownTransactions(const std::vector<FinanceTransaction>& transactions, const FinanceCategories& categories,
                              std::int64_t monthMs, const LedgerFilter& filter);
struct LedgerTotals {
  double income = 0;
  double expense = 0;
  double balance = 0;
  std::map<std::string, double> incomeByCategory;
  std::map<std::string, double> expenseByCategory;
};
// Totals over the month's rows in `currency` (every currency when empty); a
// row whose category is unknown counts nowhere.
LedgerTotals ledgerTotals(const FinanceRows& monthRows, const FinanceCategories& categories, std::string_view currency);

struct TransactionInput {
  std::string categoryId;
  double amount = 0;
  std::string currency;
  std::optional<std::string> description;
  std::optional<std::string> clientId;
  std::string transactionDate;
};
// Reads and checks a transaction record from the page.
TransactionInput transactionInputFromJson(const Json& values);

struct UndoToken {
  std::string token;
  std::int64_t deletedAtMs = 0;
};

class FinanceStore {
 public:
  // Receives each new state as JSON text (valid UTF-8); it is written once and
  // handed over (move it on).
  using Publish = std::function<void(std::string stateText)>;
  using DatabaseFn = std::function<db::Database&()>;

  explicit FinanceStore(StoreContext context, Publish publish = {});
  ~FinanceStore();
  FinanceStore(const FinanceStore&) = delete;
  FinanceStore& operator=(const FinanceStore&) = delete;

  // The state as the page receives it, and parsed.
  std::string stateText() const;
  Json snapshot() const;
  void relabel() { publish(); }  // the state again, its texts in the current language
  // The active gym's categories as loaded, in their order.
  const FinanceCategories& categories() const { return categories_; }
  // The month last loaded, newest first.
  const std::vector<FinanceTransaction>& transactions() const { return transactions_; }
  std::int64_t currentMonth() const { return currentMonth_; }

  // `dateMs` any instant of the wanted month (UTC).
  void setCurrentMonth(std::int64_t dateMs);
  void loadCategories(const std::string& gymId);
  void loadTransactions(const std::string& gymId, std::int64_t monthMs);
  // After a sync cycle: reloads the categories and the month last loaded when
  // the cycle changed their tables (a failed reload is only logged).
  void refreshAfterSync(const std::set<std::string>& tables);
  Json listClientTransactions(const std::string& gymId, const std::string& clientId, std::int64_t limit);
  Json recordTransaction(const std::string& gymId, const std::string& recordedBy, const TransactionInput& values);
  void updateTransaction(const std::string& id, const Json& patch);
  UndoToken deleteTransaction(const std::string& id);
  bool undo(const std::string& token);
  Json createCategory(const std::string& gymId, const std::string& name, const std::string& type);
  void renameCategory(const std::string& id, const std::string& name);
  void archiveCategory(const std::string& id);
  void restoreCategory(const std::string& id);
  void moveCategory(const std::string& id, const std::string& direction);
  // Back to the initial state (sign-out, owner change).
  void reset();

  // The active gym's record (name, currency) as the gym store holds it.
  void setActiveGym(std::function<std::optional<db::Gym>()> activeGym) { activeGym_ = std::move(activeGym); }
  void setLedgerFilter(const Json& partial);
  const LedgerFilter& ledgerFilter() const { return filter_; }
  // The rows the ledger shows (pointing into transactions()).
  FinanceRows shownRows() const;
  // The member's name for the ledger: full name, else e-mail, else the
  // former-client text when the member has left the roster.
  std::string memberName(const std::string& profileId) const;
  // The ledger's CSV file: {text, fileName}.
  Json exportCsv() const;
  // The currency picker's list in the interface language: the preferred
  // codes, the current one, then every other; filtered by the query.
  Json currencyOptions(const std::string& query, const std::string& current) const;

 private:
  std::int64_t now() const { return context_.clock.nowMs(); }
  std::optional<db::FinanceCategory> readCategory(const std::string& id);
  // A transaction's deletion stamp in seconds; none when it is not deleted (or gone).
  std::optional<std::int64_t> deletedAtOf(const std::string& id);
  std::vector<CategoryRef> categoryRefs(const std::string& gymId, bool activeOnly);
  void setArchived(const std::string& id, bool archived);
  void afterWrite();
  void publish() const;
  // The state's text. With `lastLedger` (the loading state of a load that is
  // done), its ledger is the last one written, taken over rather than written again.
  std::string state(bool lastLedger) const;
  // The gym's transactions dated between the two days (inclusive), newest first.
  std::vector<FinanceTransaction> readMonth(const std::string& gymId, const std::string& firstDay,
                                            const std::string& lastDay);
  // Names of the gym's clients that `transactions` mention.
  std::map<std::string, std::string> readMemberNames(const std::string& gymId,
                                                     const std::vector<FinanceTransaction>& transactions);
  // Appends the ledger's JSON text to `out`.
  void writeLedger(std::string& out, const Json& labelledCategories, const std::string& language) const;
  std::string gymCurrency() const;

  StoreContext context_;
  SyncPort& sync_;
  db::LocalDb db_;
  Publish publish_;
  std::vector<FinanceTransaction> transactions_;
  FinanceCategories categories_;
  std::int64_t currentMonth_ = 0;
  bool loading_ = false;
  std::optional<std::string> error_;
  std::string currentGym_;
  struct PendingUndo {
    std::string id;
    std::string gymId;
    bool previousPending = false;
  };
  std::map<std::string, PendingUndo> undos_;
  // What is on screen: the gyms whose categories and transactions were loaded last.
  std::string categoriesGym_;
  std::string transactionsGym_;
  std::function<void()> unfollowTables_;
  std::function<std::optional<db::Gym>()> activeGym_;
  LedgerFilter filter_;
  std::map<std::string, std::string> memberNames_;
  mutable std::string lastLedger_;  // the ledger's text in the last state
};

// A `gym_finances` / `finance_categories` row as the state and the commands carry it.
Json transactionRecord(const db::GymFinance& row);
Json categoryRecord(const db::FinanceCategory& row);

// Exposes the page commands. `currentUserId` answers the signed-in user (none
// when signed out).
void exposeFinanceStore(bridge::Router& router, boost::asio::any_io_executor executor,
                        std::shared_ptr<FinanceStore> store, std::function<std::optional<std::string>()> currentUserId);

}  // namespace gym::stores
