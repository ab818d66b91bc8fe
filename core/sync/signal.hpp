/*
 * Parks coroutines on a timer that never expires by itself; set() raises the flag before it
 * cancels the timer, so a woken waiter finds the flag raised and leaves its loop.
 */
#pragma once
// A one-shot event that coroutines on one event loop can wait for.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gym::sync {

class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex) : timer_(ex) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  void set() {
    if (set_) return;
    set_ = true;
    timer_.cancel();
  }
  bool isSet() const { return set_; }
  boost::asio::awaitable<void> wait() {
    // A wait that begins after set() returns at once, since the cancel reaches just the waits
    // already pending.
    while (!set_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace gym::sync
