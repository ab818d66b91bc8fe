#pragma once
// A result that several coroutines on one event loop can wait for: the first
// caller starts the work, later callers wait for the same outcome.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gym::backend {

template <class T>
class Flight {
 public:
  explicit Flight(boost::asio::any_io_executor ex) : timer_(ex) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  void resolve(T value) {
    value_ = std::move(value);
    finish();
  }
  void fail(std::exception_ptr error) {
    error_ = error;
    finish();
  }
  bool done() const { return done_; }

  boost::asio::awaitable<T> wait() {
    while (!done_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    if (error_) std::rethrow_exception(error_);
    co_return *value_;
  }

 private:
  void finish() {
    done_ = true;
    timer_.cancel();
  }
  boost::asio::steady_timer timer_;
  bool done_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
};

}  // namespace gym::backend
