#pragma once
// Runs an awaitable on a test's own io_context until it is done, turning the
// loop as needed (timers included), and answers its result or rethrows.
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace gym::test {

template <class T>
T runAwait(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return fut.get();
}

// Turns the loop until `done()` holds or `timeout` passed, whether or not it
// has work in between (answers may come from another thread); whether
// `done()` held.
template <class Done>
bool turnUntil(boost::asio::io_context& io, Done done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs ready handlers without waiting on timers.
inline void drain(boost::asio::io_context& io) {
  if (io.stopped()) io.restart();
  io.poll();
}

}  // namespace gym::test
