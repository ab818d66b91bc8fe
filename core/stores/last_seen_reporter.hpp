#pragma once
// Daily last-seen report: tells the backend ("touch_last_seen") at most once
// per local calendar day and user that the user was seen, at start and each
// time the window comes to the foreground. The day last reported is kept per
// user under "quorvin:last_seen_reported:<user id>" ("YYYY-MM-DD", device
// time zone); the key survives sign-out.
//
// Page command: "plugin:lastSeenReporter|report" {userId} -> "skipped",
// "offline", "failed" or "reported".
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/router.hpp"
#include "platform/platform.hpp"
#include "rules/clock.hpp"

namespace boost::asio {
class io_context;
}

namespace gym::stores {

inline constexpr const char* kLastSeenKeyPrefix = "quorvin:last_seen_reported:";

class LastSeenReporter {
 public:
  struct Ops {
    std::function<std::optional<std::string>(const std::string& key)> read;       // may throw
    std::function<void(const std::string& key, const std::string& value)> write;  // may throw
    std::function<bool()> online;
    // Calls "touch_last_seen"; throws when the backend refuses or the call fails.
    std::function<boost::asio::awaitable<void>()> touch;
  };

  LastSeenReporter(boost::asio::any_io_executor executor, Ops ops, const rules::Clock& clock = rules::systemClock());

  // One run for the user; a call while the user's run is in flight shares it.
  boost::asio::awaitable<std::string> report(std::string userId);

  std::size_t inFlight() const { return flights_.size(); }

 private:
  struct Flight;
  boost::asio::awaitable<std::string> run(std::string userId);

  boost::asio::any_io_executor executor_;
  Ops ops_;
  const rules::Clock& clock_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

// Exposes "plugin:lastSeenReporter|report" for the reporter.
void exposeLastSeenReporter(bridge::Router& router, boost::asio::any_io_executor executor,
                            std::shared_ptr<LastSeenReporter> reporter);

}  // namespace gym::stores
