/*
 * Holds recent sync failures in memory, keyed by table and row id, and passes the whole list to
 * the listeners after a change. Recording drops the row's older entry and appends a new one at the
 * back, so the front is the oldest and goes first on overflow. Removals that match nothing notify
 * nobody.
 */
#include "sync/failures.hpp"

#include <algorithm>
#include <memory>

#include <spdlog/spdlog.h>

#include "sync/backend.hpp"

namespace gym::sync {

using nlohmann::json;

json toJson(const SyncFailure& f) {
  return {{"table", f.table}, {"rowId", f.rowId}, {"message", f.message}, {"at", f.atMs}};
}

void FailureList::recordFailure(const std::string& table, const json& row, const std::string& message,
                                FailureOrigin origin) {
  std::string rowId = "(unknown)";
  // Rows without a text id share one "(unknown)" entry per table, so a later one replaces the
  // earlier.
  if (row.is_object() && row.contains("id") && row["id"].is_string()) rowId = row["id"].get<std::string>();
  bool setAsideCall = origin == FailureOrigin::SetAsideCall;
  std::erase_if(list_, [&](const SyncFailure& f) {
    if (f.table != table || f.rowId != rowId) return false;
    // The flag survives replacement: a set-aside entry followed by a Push failure of the same row
    // stays true, so retractPushFailure still leaves it.
    setAsideCall = setAsideCall || f.setAsideCall;
    return true;
  });
  list_.push_back({table, rowId, message, now_(), setAsideCall});
  while (list_.size() > kMaxFailures) list_.erase(list_.begin());
  notify();
}

void FailureList::recordFailure(const std::string& table, const json& row, std::exception_ptr error,
                                FailureOrigin origin) {
  recordFailure(table, row, errorMessage(error), origin);
}

void FailureList::removeFailure(const std::string& table, const std::string& rowId) {
  auto n = std::erase_if(list_, [&](const SyncFailure& f) { return f.table == table && f.rowId == rowId; });
  if (n) notify();
}

void FailureList::retractPushFailure(const std::string& table, const std::string& rowId) {
  auto n = std::erase_if(list_,
                         [&](const SyncFailure& f) { return f.table == table && f.rowId == rowId && !f.setAsideCall; });
  if (n) notify();
}

std::optional<SyncFailure> FailureList::findFailure(const std::string& table, const std::string& rowId) const {
  for (const auto& f : list_)
    if (f.table == table && f.rowId == rowId) return f;
  return std::nullopt;
}

void FailureList::clearFailures() {
  if (list_.empty()) return;
  list_.clear();
  notify();
}

std::function<void()> FailureList::subscribeFailures(Listener listener) {
  const int id = nextId_++;
  listeners_.emplace_back(id, std::move(listener));
  // The returned function captures `this`, so it must not be called after the list is destroyed.
  return [this, id] { std::erase_if(listeners_, [id](const auto& p) { return p.first == id; }); };
}

void FailureList::notify() {
  // Iterating over a copy lets a listener subscribe or unsubscribe during the call.
  auto copy = listeners_;
  for (auto& [id, l] : copy) {
    try {
      l(list_);
    } catch (const std::exception& e) {
      spdlog::error("[gym-sync] failure listener threw: {}", e.what());
    }
  }
}

}  // namespace gym::sync
