#pragma once
// Coroutine handlers: a command written as `asio::awaitable<Json>(Json args, Caller)`
// runs on the core loop; its result resolves and any exception rejects.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "bridge/router.hpp"

namespace gym::bridge {

template <class F>
Handler coHandler(boost::asio::any_io_executor executor, F fn) {
  return [executor, fn = std::move(fn)](const Json& args, const Caller& caller, Reply reply) {
    boost::asio::co_spawn(
        executor, [fn, args, caller]() -> boost::asio::awaitable<Json> { co_return co_await fn(args, caller); },
        [reply](std::exception_ptr error, Json result) {
          if (error)
            reply.fail(error);
          else
            reply.resolve(std::move(result));
        });
  };
}

}  // namespace gym::bridge
