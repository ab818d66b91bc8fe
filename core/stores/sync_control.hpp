#pragma once
// What the account stores ask of the sync engine. The sync module installs
// its facade with setSyncControl(); until then a stand-in that never syncs
// (and counts nothing as waiting) answers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace gym::stores {

class SyncControl {
 public:
  virtual ~SyncControl() = default;
  // Starts the engine (timer and, when online, a first cycle); idempotent.
  virtual void initialize() = 0;
  // Stops the engine (a lost session).
  virtual void stop() = 0;
  // Sign-out: stops the engine and waits until no cycle can still write.
  virtual boost::asio::awaitable<void> stopForSignOut() = 0;
  virtual boost::asio::awaitable<void> sync() = 0;
  virtual boost::asio::awaitable<void> syncIfConnected() = 0;
  virtual boost::asio::awaitable<void> setActiveGyms(std::vector<std::string> gymIds) = 0;
  // Starts a background cycle after a local write; failures are logged under `storeTag`.
  virtual void requestBackgroundSync(const std::string& storeTag) = 0;
  virtual void markPendingSync(const std::string& table, const std::string& id) = 0;
  // Empties the failure list (sign-out).
  virtual void clearFailures() = 0;
  // Changes not yet on the backend (pending rows and queued calls); none
  // when they cannot be counted.
  virtual std::optional<std::int64_t> countUnsyncedChanges() = 0;
  virtual bool isOnline() = 0;
  // Called after every finished cycle (the gym currency follows the pull).
  virtual std::function<void()> onCycleFinished(std::function<void()> fn) = 0;
};

// Does nothing; online as `online` says.
class NoSyncControl : public SyncControl {
 public:
  explicit NoSyncControl(std::function<bool()> online = {}) : online_(std::move(online)) {}
  void initialize() override {}
  void stop() override {}
  boost::asio::awaitable<void> stopForSignOut() override { co_return; }
  boost::asio::awaitable<void> sync() override { co_return; }
  boost::asio::awaitable<void> syncIfConnected() override { co_return; }
  boost::asio::awaitable<void> setActiveGyms(std::vector<std::string>) override { co_return; }
  void requestBackgroundSync(const std::string&) override {}
  void markPendingSync(const std::string&, const std::string&) override {}
  void clearFailures() override {}
  std::optional<std::int64_t> countUnsyncedChanges() override { return 0; }
  bool isOnline() override { return online_ ? online_() : true; }
  std::function<void()> onCycleFinished(std::function<void()>) override {
    return [] {};
  }

 private:
  std::function<bool()> online_;
};

// The process's sync control (a NoSyncControl until one is installed).
std::shared_ptr<SyncControl> syncControl();
void setSyncControl(std::shared_ptr<SyncControl> control);
// The registered sync service behind this interface (null before the sync
// module is registered).
std::shared_ptr<SyncControl> makeServiceSyncControl();

}  // namespace gym::stores
