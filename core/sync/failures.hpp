#pragma once
// The in-memory failure list: one entry per rejected row or rolled-back call,
// newest 50, oldest first.
//
// An entry of a rolled-back call names a row that is not waiting to be pushed
// (a dues plan, for example), so no push can ever resolve it: it stays until
// the user discards it, the list overflows or the user signs out. Entries of
// rejected pushes go as soon as their row is no longer pending.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gym::sync {

struct SyncFailure {
  std::string table;
  std::string rowId;  // "(unknown)" when the row had no text id
  std::string message;
  std::int64_t atMs = 0;
  // Recorded by the rollback of a call that was set aside.
  bool setAsideCall = false;
};
nlohmann::json toJson(const SyncFailure& failure);

inline constexpr std::size_t kMaxFailures = 50;

enum class FailureOrigin { Push, SetAsideCall };

class FailureList {
 public:
  using Listener = std::function<void(const std::vector<SyncFailure>&)>;
  explicit FailureList(std::function<std::int64_t()> nowMs) : now_(std::move(nowMs)) {}

  // A new failure of a row replaces its entry; an entry of a set-aside call
  // keeps that origin when the same row later fails a push.
  void recordFailure(const std::string& table, const nlohmann::json& row, const std::string& message,
                     FailureOrigin origin = FailureOrigin::Push);
  void recordFailure(const std::string& table, const nlohmann::json& row, std::exception_ptr error,
                     FailureOrigin origin = FailureOrigin::Push);
  // Drops the entry, whatever its origin (the user's discard).
  void removeFailure(const std::string& table, const std::string& rowId);
  // Drops the entry of a resolved or given-up push; an entry of a set-aside call stays.
  void retractPushFailure(const std::string& table, const std::string& rowId);
  std::optional<SyncFailure> findFailure(const std::string& table, const std::string& rowId) const;
  void clearFailures();
  std::vector<SyncFailure> getFailures() const { return list_; }
  std::function<void()> subscribeFailures(Listener listener);

 private:
  void notify();
  std::function<std::int64_t()> now_;
  std::vector<SyncFailure> list_;
  int nextId_ = 0;
  std::vector<std::pair<int, Listener>> listeners_;
};

}  // namespace gym::sync
