/*
 * Checks that a user's last-seen report reaches the backend at most once per day and that a failed
 * attempt does not use up the day. Harness wires the reporter to a fixed clock, a map as storage
 * and a counted backend call whose results the flags on Harness control. Each test sets those
 * flags, calls run() with one or more users, and compares the returned words with the call count
 * and the stored dates. Storage and clock live as long as the Harness, so successive runs in a
 * test build on each other.
 */
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stores/last_seen_reporter.hpp"

using namespace gym;
using namespace gym::stores;
namespace asio = boost::asio;

namespace {

// 2026-03-10 23:59:00 UTC
constexpr std::int64_t kBeforeMidnight = 1773187140000;

// The callbacks capture this, so a Harness must stay where it was built. The flags are read at
// call time and can be changed between runs.
struct Harness {
  asio::io_context io;
  rules::FixedClock clock{kBeforeMidnight, "UTC"};
  std::map<std::string, std::string> storage;
  bool online = true;
  bool refuse = false;
  bool readFails = false;
  int calls = 0;
  std::unique_ptr<LastSeenReporter> reporter;

  Harness() {
    LastSeenReporter::Ops ops;
    ops.read = [this](const std::string& k) -> std::optional<std::string> {
      if (readFails) throw std::runtime_error("unreadable");
      auto it = storage.find(k);
      return it == storage.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    ops.write = [this](const std::string& k, const std::string& v) { storage[k] = v; };
    ops.online = [this] { return online; };
    ops.touch = [this]() -> asio::awaitable<void> {
      ++calls;
      // the backend answers on a later turn of the loop
      asio::steady_timer t(io, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
      if (refuse) throw std::runtime_error("refused");
    };
    reporter = std::make_unique<LastSeenReporter>(io.get_executor(), ops, clock);
  }

  // Starts one report per user before the loop runs, so reports for the same user overlap. The
  // results vector gets its full size first because the coroutines write into it by reference, and
  // io.run() finishes them before it goes out of scope.
  std::vector<std::string> run(std::vector<std::string> users) {
    std::vector<std::string> results(users.size());
    for (std::size_t i = 0; i < users.size(); ++i)
      asio::co_spawn(
          io,
          [this, &results, i, u = users[i]]() -> asio::awaitable<void> { results[i] = co_await reporter->report(u); },
          asio::detached);
    // A context that has run out of work counts as stopped; without the restart the second run()
    // on a Harness would do nothing.
    io.restart();
    io.run();
    return results;
  }
};

}  // namespace

TEST(LastSeenReporter, OncePerDayAndSharedWhileInFlight) {
  Harness h;
  // Both callers get "reported" from a single backend call: the second finds the first in flight
  // and shares its result.
  EXPECT_EQ(h.run({"u1", "u1"}), (std::vector<std::string>{"reported", "reported"}));
  EXPECT_EQ(h.calls, 1);
  EXPECT_EQ(h.storage["quorvin:last_seen_reported:u1"], "2026-03-10");
  EXPECT_EQ(h.reporter->inFlight(), 0u);
  EXPECT_EQ(h.run({"u1"}), std::vector<std::string>{"skipped"});
  EXPECT_EQ(h.calls, 1);
  // another user on the same device reports under their own key
  EXPECT_EQ(h.run({"u2"}), std::vector<std::string>{"reported"});
  EXPECT_EQ(h.calls, 2);
  // after midnight the first run reports again
  h.clock.advance(2 * 60 * 1000);
  // Two minutes after 23:59 it is 00:01 on the 11th, so the stored 10th no longer covers today.
  EXPECT_EQ(h.run({"u1"}), std::vector<std::string>{"reported"});
  EXPECT_EQ(h.storage["quorvin:last_seen_reported:u1"], "2026-03-11");
}

TEST(LastSeenReporter, OfflineAndFailedLeaveTheDayOpen) {
  Harness h;
  h.online = false;
  EXPECT_EQ(h.run({"u"}), std::vector<std::string>{"offline"});
  EXPECT_EQ(h.calls, 0);
  // The date is stored only after the backend has accepted the report. Nothing is written when
  // offline or refused, so the third run on the same day still goes out; the two calls counted are
  // the refused one and that one.
  EXPECT_TRUE(h.storage.empty());
  h.online = true;
  h.refuse = true;
  EXPECT_EQ(h.run({"u"}), std::vector<std::string>{"failed"});
  EXPECT_TRUE(h.storage.empty());
  h.refuse = false;
  EXPECT_EQ(h.run({"u"}), std::vector<std::string>{"reported"});
  EXPECT_EQ(h.calls, 2);
}

TEST(LastSeenReporter, FutureDateOrUnreadableStorageReportsAgain) {
  Harness h;
  // A stored date later than today's 10th must not silence the reporter until the clock catches
  // up; the report goes out and the 10th replaces it.
  h.storage["quorvin:last_seen_reported:u"] = "2026-03-11";  // clock was set back
  EXPECT_EQ(h.run({"u"}), std::vector<std::string>{"reported"});
  EXPECT_EQ(h.storage["quorvin:last_seen_reported:u"], "2026-03-10");
  // Storage already holds today's date, so a readable value would give "skipped". A read that
  // throws counts as no date at all.
  h.readFails = true;
  EXPECT_EQ(h.run({"u"}), std::vector<std::string>{"reported"});
  EXPECT_EQ(h.calls, 2);
}
