#pragma once
// The in-memory failure list: one entry per rejected row or rolled-back call,
// newest 50, oldest first.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gym::sync {

struct SyncFailure {
  std::string table;
  std::string rowId;  // "(unknown)" when the row had no text id
  std::string message;
  std::int64_t atMs = 0;
};
nlohmann::json toJson(const SyncFailure& failure);

inline constexpr std::size_t kMaxFailures = 50;

class FailureList {
 public:
  using Listener = std::function<void(const std::vector<SyncFailure>&)>;
  explicit FailureList(std::function<std::int64_t()> nowMs) : now_(std::move(nowMs)) {}

  void recordFailure(const std::string& table, const nlohmann::json& row, const std::string& message);
  void recordFailure(const std::string& table, const nlohmann::json& row, std::exception_ptr error);
  void removeFailure(const std::string& table, const std::string& rowId);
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
