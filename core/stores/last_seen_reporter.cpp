/*
 * Reports a user as seen through the backend and remembers the day, so that later calls that day
 * stop early. Calls for the same user share one run: the first starts it as a detached coroutine,
 * and each caller waits on the shared flight until its result is set. No lock guards the flights,
 * so calls must not run concurrently with the executor's handlers.
 */
#include "stores/last_seen_reporter.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "bridge/async.hpp"
#include "bridge/commands.hpp"
#include "rules/dates.hpp"

namespace gym::stores {

namespace asio = boost::asio;

// The timer serves as a wake-up signal: it never expires by itself, and cancelling it wakes all
// callers waiting at that moment.
struct LastSeenReporter::Flight {
  explicit Flight(asio::any_io_executor ex) : timer(ex) {
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  }
  asio::steady_timer timer;
  std::optional<std::string> result;
};

LastSeenReporter::LastSeenReporter(asio::any_io_executor executor, Ops ops, const rules::Clock& clock)
    : executor_(std::move(executor)), ops_(std::move(ops)), clock_(clock) {}

asio::awaitable<std::string> LastSeenReporter::report(std::string userId) {
  std::shared_ptr<Flight> flight;
  if (auto it = flights_.find(userId); it != flights_.end()) {
    flight = it->second;
  } else {
    flight = std::make_shared<Flight>(executor_);
    flights_[userId] = flight;
    // The detached coroutine holds a plain `this`, so the reporter must outlive the run.
    asio::co_spawn(
        executor_,
        [this, userId, flight]() -> asio::awaitable<void> {
          std::string result;
          try {
            result = co_await run(userId);
          } catch (const std::exception& e) {
            spdlog::debug("[lastSeen] report failed: {}", e.what());
            result = "failed";
          }
          // The result is set before the cancel, because woken callers test it again and would
          // otherwise go back to waiting.
          flight->result = result;
          if (auto it = flights_.find(userId); it != flights_.end() && it->second == flight) flights_.erase(it);
          flight->timer.cancel();
        },
        asio::detached);
  }
  while (!flight->result) {
    // Cancelling ends the wait with an error code; redirecting it here keeps it from being thrown.
    boost::system::error_code ec;
    co_await flight->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return *flight->result;
}

asio::awaitable<std::string> LastSeenReporter::run(std::string userId) {
  // The day is fixed before the backend call. A run started at 23:59 on 2025-03-01 and finished
  // after midnight stores 2025-03-01, so the next day still gets its own report.
  const std::int64_t now = clock_.nowMs();
  const std::string key = kLastSeenKeyPrefix + userId;
  const std::string today = rules::localDateKey(now, clock_);
  std::optional<std::string> stored;
  try {
    stored = ops_.read(key);
  } catch (const std::exception&) {
    // An unreadable key counts as not yet reported.
    stored.reset();
  }
  if (stored && *stored == today) co_return "skipped";
  if (ops_.online && !ops_.online()) co_return "offline";
  try {
    co_await ops_.touch();
  } catch (const std::exception& e) {
    spdlog::debug("[lastSeen] touch_last_seen failed: {}", e.what());
    // Nothing is stored on failure, so a later call tries again.
    co_return "failed";
  }
  try {
    ops_.write(key, today);
  } catch (const std::exception& e) {
    // The backend has the report already, so the answer stays "reported"; without the stored day,
    // a later call may report again.
    spdlog::debug("[lastSeen] could not store the day: {}", e.what());
  }
  co_return "reported";
}

void exposeLastSeenReporter(bridge::Router& router, asio::any_io_executor executor,
                            std::shared_ptr<LastSeenReporter> reporter) {
  router.expose("plugin:lastSeenReporter|report",
                bridge::coHandler(executor,
                                  [reporter](const bridge::Json& args,
                                             const bridge::Caller&) -> asio::awaitable<bridge::Json> {
                                    const std::string userId = bridge::Args(args).text("userId");
                                    co_return bridge::Json(co_await reporter->report(userId));
                                  }));
}

}  // namespace gym::stores
