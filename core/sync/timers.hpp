#pragma once
// Time as the engine sees it: the wall clock and one-shot timers. The real
// implementation runs on the core loop; tests use ManualTimers and move time
// by hand.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace gym::sync {

class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t nowMs() const = 0;
  // Calls `fn` once on the core loop after `ms` (0 or less: soon).
  virtual std::shared_ptr<TimerHandle> after(std::int64_t ms, std::function<void()> fn) = 0;
};

// System clock and asio steady timers on `executor`.
std::shared_ptr<Timers> makeAsioTimers(boost::asio::any_io_executor executor);

// A clock that stands still until advanced; due timers fire in time order
// from advance(). The caller runs the event loop between steps.
class ManualTimers : public Timers {
 public:
  explicit ManualTimers(std::int64_t startMs = 1'700'000'000'000) : now_(startMs) {}
  std::int64_t nowMs() const override { return now_; }
  std::shared_ptr<TimerHandle> after(std::int64_t ms, std::function<void()> fn) override;

  // Fires, in order, every timer due at or before now + ms; `between` runs
  // after each fired timer (typically: run the event loop until idle).
  void advance(std::int64_t ms, const std::function<void()>& between = {});
  std::size_t pending() const;
  // Time of the next due timer, or -1.
  std::int64_t nextDue() const;

 private:
  struct Entry;
  std::int64_t now_;
  std::uint64_t seq_ = 0;
  std::multimap<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Entry>> due_;
};

}  // namespace gym::sync
