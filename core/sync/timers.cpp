/*
 * Supplies time in two forms behind one interface: the system clock with asio timers, and a clock
 * that moves only when told to. The manual form keeps callbacks in an ordered map and runs them
 * inside advance(). In both, after() returns a handle whose cancel() sets a flag that is checked
 * before the callback runs.
 */
#include "sync/timers.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

namespace gym::sync {

namespace {

class AsioHandle : public TimerHandle {
 public:
  explicit AsioHandle(boost::asio::any_io_executor ex) : timer(ex) {}
  // Sets the flag as well as stopping the timer: once the wait has expired, its handler may
  // already be queued with a success code, which timer.cancel() cannot take back.
  void cancel() override {
    *cancelled = true;
    timer.cancel();
  }
  boost::asio::steady_timer timer;
  std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
};

class AsioTimers : public Timers {
 public:
  explicit AsioTimers(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::int64_t nowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::shared_ptr<TimerHandle> after(std::int64_t ms, std::function<void()> fn) override {
    auto handle = std::make_shared<AsioHandle>(ex_);
    handle->timer.expires_after(std::chrono::milliseconds(ms < 0 ? 0 : ms));
    auto cancelled = handle->cancelled;
    // The handle keeps the timer alive until it fires or is cancelled.
    handle->timer.async_wait([handle, cancelled, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (ec || *cancelled) return;
      fn();
    });
    return handle;
  }

 private:
  boost::asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<Timers> makeAsioTimers(boost::asio::any_io_executor executor) {
  return std::make_shared<AsioTimers>(std::move(executor));
}

struct ManualTimers::Entry : TimerHandle {
  std::function<void()> fn;
  bool cancelled = false;
  void cancel() override { cancelled = true; }
};

std::shared_ptr<TimerHandle> ManualTimers::after(std::int64_t ms, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  // The sequence number keeps timers due at the same millisecond in the order they were set.
  due_.emplace(std::make_pair(now_ + (ms < 0 ? 0 : ms), seq_++), entry);
  return entry;
}

void ManualTimers::advance(std::int64_t ms, const std::function<void()>& between) {
  const std::int64_t target = now_ + ms;
  if (between) between();
  for (;;) {
    auto it = due_.begin();
    while (it != due_.end() && it->second->cancelled) it = due_.erase(it);
    if (it == due_.end() || it->first.first > target) break;
    // From 1000, advance(500) runs a timer due at 1200 with nowMs() at 1200, then ends at 1500.
    now_ = std::max(now_, it->first.first);
    auto entry = it->second;
    // Erased before the call because fn may add timers; a new one due by the target still fires in
    // this advance().
    due_.erase(it);
    entry->fn();
    if (between) between();
  }
  now_ = target;
  if (between) between();
}

std::size_t ManualTimers::pending() const {
  std::size_t n = 0;
  for (const auto& [k, e] : due_)
    if (!e->cancelled) ++n;
  return n;
}

std::int64_t ManualTimers::nextDue() const {
  for (const auto& [k, e] : due_)
    if (!e->cancelled) return k.first;
  return -1;
}

}  // namespace gym::sync
