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
// State: "store://financeStore" {transactions, categories (each with its
// `label` in the interface language), duesCategories ([{id, label}], the
// categories a dues payment may go to), defaultDuesCategoryId, currentMonth
// (ISO-8601 text of the instant), currentMonthMs, loading, error}.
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
// A default category's translated label (its name when the key is missing); a
// custom one's name. `category` is the store's record.
std::string financeCategoryLabel(const Json& category, std::string_view language);
// The categories a dues payment may go to: the income ones not archived, in
// the order given.
std::vector<Json> duesCategories(const Json& categories);
// Among those, the id of the default category named "membership", else the
// first one's id, else the empty text.
std::string defaultDuesCategoryId(const Json& categories);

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
  using Publish = std::function<void(const Json& snapshot)>;
  using DatabaseFn = std::function<db::Database&()>;

  explicit FinanceStore(StoreContext context, Publish publish = {});
  ~FinanceStore();
  FinanceStore(const FinanceStore&) = delete;
  FinanceStore& operator=(const FinanceStore&) = delete;

  Json snapshot() const;
  const Json& categories() const { return categories_; }
  const Json& transactions() const { return transactions_; }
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

 private:
  db::Database& db() { return context_.database(); }
  std::int64_t now() const { return context_.clock.nowMs(); }
  std::optional<Json> readCategory(const std::string& id);
  std::vector<CategoryRef> categoryRefs(const std::string& gymId, bool activeOnly);
  void setArchived(const std::string& id, bool archived);
  void afterWrite();
  void publish() const;

  StoreContext context_;
  SyncPort& sync_;
  Publish publish_;
  Json transactions_ = Json::array();
  Json categories_ = Json::array();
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
};

// Row of `gym_finances` / `finance_categories` (stored columns) as the store's record.
Json transactionRecord(const db::Row& row);
Json categoryRecord(const db::Row& row);

// Exposes the page commands. `currentUserId` answers the signed-in user (none
// when signed out).
void exposeFinanceStore(bridge::Router& router, boost::asio::any_io_executor executor,
                        std::shared_ptr<FinanceStore> store, std::function<std::optional<std::string>()> currentUserId);

}  // namespace gym::stores
