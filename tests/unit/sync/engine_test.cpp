// Scheduling of the sync engine on a hand-driven clock: single flight, the
// shared follow-up, joins, the reconnection debounce, stage deadlines and stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fixture.hpp"
#include "sync/engine.hpp"
#include "sync/tables.hpp"

namespace gym::sync::test {
namespace {

namespace asio = boost::asio;

// A plain struct that each test builds itself, not a gtest fixture, so that a test can pass its
// own configuration. Time moves only through advance and coroutines proceed only through run,
// which lets a test stop a cycle midway and look at it. The pull does no work; it counts its calls
// and how many overlap.
struct EngineFixture : LocalFixture {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(io.get_executor());
  std::shared_ptr<ManualConnectivity> net = std::make_shared<ManualConnectivity>(true);
  int pulls = 0;
  int pullsRunning = 0;
  int maxPullsRunning = 0;
  SignalPtr holdPull;  // while set, every pull waits for it
  std::shared_ptr<SyncEngine> engine;

  explicit EngineFixture(std::function<void(SyncEngineConfig&)> adjust = {}) {
    SyncEngineConfig c;
    c.backend = backend;
    c.connectivity = net;
    c.localStore = local;
    c.timers = timers;
    // The calls are counted at the start, so a pull that is still waiting is included. The highest
    // number running at once is kept because an overlap could be over before the test looks.
    c.pull = [this](std::string) -> asio::awaitable<void> {
      ++pulls;
      maxPullsRunning = std::max(maxPullsRunning, ++pullsRunning);
      // Its own copy: a test may set the signal and replace it before this pull resumes.
      if (auto hold = holdPull) co_await hold->wait();
      --pullsRunning;
    };
    // Runs after the defaults are filled in, so a test can override any of them, and before the
    // engine is created, which is where a bad value is refused.
    if (adjust) adjust(c);
    engine = SyncEngine::create(io.get_executor(), std::move(c));
  }

  void run() { drainLoop(io); }
  void advance(std::int64_t ms) {
    timers->advance(ms, [this] { run(); });
  }
  // Starts a coroutine and returns a flag set when it completes.
  std::shared_ptr<bool> spawn(std::function<asio::awaitable<void>()> fn) {
    // Shared between the test and the coroutine, since either may finish first. An operation that
    // throws skips the assignment, so its flag stays false.
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        io,
        [fn, done]() -> asio::awaitable<void> {
          co_await fn();
          *done = true;
        },
        asio::detached);
    return done;
  }
  std::shared_ptr<bool> syncOnce() {
    // The captured pointer keeps the engine alive until the call completes.
    return spawn([e = engine]() -> asio::awaitable<void> { co_await e->syncOnce(); });
  }
};

TEST(SyncEngineTest, WritesDuringACycleShareOneFollowUp) {
  EngineFixture f;
  f.holdPull = std::make_shared<Signal>(f.io.get_executor());
  auto first = f.syncOnce();
  f.run();
  ASSERT_EQ(f.pulls, 1);
  std::vector<std::shared_ptr<bool>> writes;
  for (int i = 0; i < 10; ++i) writes.push_back(f.syncOnce());
  f.run();
  f.holdPull->set();
  // Replaced before the loop runs: the first pull leaves through the old signal, and the follow-up
  // stops at this new one, where the test can see that the writes are still waiting.
  f.holdPull = std::make_shared<Signal>(f.io.get_executor());
  f.run();
  EXPECT_TRUE(*first);
  EXPECT_EQ(f.pulls, 2);                    // exactly one more cycle
  for (auto& w : writes) EXPECT_FALSE(*w);  // they wait for the end of that cycle
  f.holdPull->set();
  f.run();
  for (auto& w : writes) EXPECT_TRUE(*w);
  EXPECT_EQ(f.pulls, 2);
  EXPECT_EQ(f.maxPullsRunning, 1);
}

TEST(SyncEngineTest, TimerTicksAndReconnectionJoinTheRunningCycle) {
  // A shorter period than the default keeps the running cycle inside its deadline.
  EngineFixture f([](SyncEngineConfig& c) { c.intervalMs = 50'000; });
  f.engine->start();
  f.run();
  EXPECT_EQ(f.pulls, 1);  // the start's sync
  f.holdPull = std::make_shared<Signal>(f.io.get_executor());
  f.advance(50'000);  // timer tick starts a cycle
  EXPECT_EQ(f.pulls, 2);
  auto joined = f.spawn([e = f.engine]() -> asio::awaitable<void> { co_await e->syncIfConnected(); });
  f.net->set(true);
  // The held cycle began at 50,000 ms and is now 51,000 ms old, well inside the 120,000 ms
  // deadline. The span covers the next tick after 50,000 ms and the end of the 1,000 ms debounce,
  // and neither may start another pull.
  f.advance(50'000 + 1'000);  // another tick and a debounced reconnection while it runs
  EXPECT_EQ(f.pulls, 2);
  EXPECT_FALSE(*joined);
  f.holdPull->set();
  f.run();
  EXPECT_TRUE(*joined);
  EXPECT_EQ(f.pulls, 2);
  EXPECT_TRUE(f.engine->getState().lastSyncAtMs.has_value());
}

TEST(SyncEngineTest, OnlineEventsAreDebouncedFromTheLastOne) {
  EngineFixture f;
  f.engine->start();
  f.run();
  ASSERT_EQ(f.pulls, 1);
  // Start times are noted relative to this moment, so the expected number is simply the last
  // online event plus the debounce: 900 + 1,000 = 1,900. Counting from the first event would give
  // 1,000.
  const auto t0 = f.timers->nowMs();
  std::vector<std::int64_t> cycleStarts;
  auto unsubscribe = f.engine->subscribe([&](const SyncEngineState& s) {
    if (s.isSyncing) cycleStarts.push_back(f.timers->nowMs() - t0);
  });
  f.net->set(true);
  f.advance(400);
  f.net->set(true);
  f.advance(500);
  f.net->set(false);  // an offline event cancels nothing
  f.net->set(true);   // at 900 ms
  f.advance(2'000);
  EXPECT_THAT(cycleStarts, ::testing::ElementsAre(1'900));
  EXPECT_EQ(f.pulls, 2);
  // Done while the list that the listener writes to still exists; it is destroyed before the
  // engine.
  unsubscribe();
}

TEST(SyncEngineTest, ANeverAnsweringPullTimesOutAndTheNextCycleWaitsForIt) {
  EngineFixture f;
  f.holdPull = std::make_shared<Signal>(f.io.get_executor());
  std::vector<std::string> errors;
  auto done = f.syncOnce();
  f.run();
  // Stops one millisecond short of the deadline to show that the cycle is not cut off early; the
  // next step reaches it exactly.
  f.advance(119'999);
  EXPECT_TRUE(f.engine->getState().isSyncing);
  f.advance(1);
  EXPECT_TRUE(*done);
  auto state = f.engine->getState();
  EXPECT_FALSE(state.isSyncing);
  EXPECT_EQ(state.lastError, "[sync] pull timed out after 120000ms");
  EXPECT_FALSE(state.lastSyncAtMs.has_value());

  // The next trigger starts a cycle, but its replay and pull wait for the
  // cut-off pull: never two pulls or replays at once.
  f.local->enqueueRpc("update_routine_with_days", json::object());
  // The RPC queued just before makes the replay visible: the cycle counts as running, but the call
  // must not reach the backend while the old pull is still there.
  auto next = f.syncOnce();
  f.advance(10);
  EXPECT_TRUE(f.engine->getState().isSyncing);
  EXPECT_TRUE(f.backend->names("rpc").empty());
  f.holdPull->set();
  f.run();
  EXPECT_TRUE(*next);
  EXPECT_EQ(f.backend->names("rpc").size(), 1u);
  EXPECT_EQ(f.pulls, 2);
  EXPECT_EQ(f.maxPullsRunning, 1);
  EXPECT_FALSE(f.engine->getState().lastError.has_value());
}

// Stopping does not cut off the running pull. The caller waiting for a follow-up is let go
// immediately, although that cycle never runs, so that shutting down leaves nobody waiting.
TEST(SyncEngineTest, StopReleasesTheFollowUpWithoutRunningIt) {
  EngineFixture f;
  f.engine->start();
  f.holdPull = std::make_shared<Signal>(f.io.get_executor());
  f.run();
  auto followUp = f.syncOnce();
  f.run();
  f.engine->stop();
  f.run();
  EXPECT_TRUE(*followUp);  // released at once
  f.holdPull->set();
  f.run();
  EXPECT_FALSE(f.engine->getState().isSyncing);
  EXPECT_EQ(f.pulls, 1);
  // Far longer than any interval used in these tests, so a timer left running would have started a
  // pull.
  f.advance(600'000);  // no timer after stop
  EXPECT_EQ(f.pulls, 1);
}

// A deadline ends the cycle, not the pull inside it. The drain must therefore wait for both, or
// the pull could still be using what its owner is about to take down.
TEST(SyncEngineTest, DrainWaitsForTheRunningCycleAndACutOffStage) {
  EngineFixture f;
  f.holdPull = std::make_shared<Signal>(f.io.get_executor());
  f.engine->start();
  f.run();
  f.engine->stop();
  auto drained = f.spawn([e = f.engine]() -> asio::awaitable<void> { co_await e->drain(); });
  f.advance(120'000);  // the cycle fails at its deadline; its pull still runs
  EXPECT_FALSE(f.engine->cycleRunning());
  EXPECT_FALSE(*drained);
  f.holdPull->set();
  f.run();
  EXPECT_TRUE(*drained);
  EXPECT_EQ(f.pullsRunning, 0);
}

TEST(SyncEngineTest, NoUserSkipsTheCycleWithoutTouchingLastSync) {
  EngineFixture f;
  f.syncOnce();
  f.run();
  auto last = f.engine->getState().lastSyncAtMs;
  ASSERT_TRUE(last.has_value());
  // Without a user the cycle ends before the pull and is neither an error nor a sync. The clock is
  // moved on before the next attempt so that a wrongly renewed time would differ from the old one.
  f.backend->user.reset();
  f.advance(1000);
  f.syncOnce();
  f.run();
  EXPECT_EQ(f.engine->getState().lastSyncAtMs, last);
  EXPECT_EQ(f.pulls, 1);
  EXPECT_FALSE(f.engine->getState().lastError.has_value());
  EXPECT_TRUE(f.engine->getState().noUser) << "the skip is told apart from a completed cycle";

  f.backend->user = "user-1";
  f.advance(1000);
  f.syncOnce();
  f.run();
  EXPECT_FALSE(f.engine->getState().noUser);
  EXPECT_GT(*f.engine->getState().lastSyncAtMs, *last);
}

TEST(SyncEngineTest, OfflineTriggersDoNothingButTheDirectSyncRuns) {
  EngineFixture f;
  f.net->set(false);
  f.engine->start();
  f.run();
  f.advance(300'000);
  EXPECT_EQ(f.pulls, 0);
  // The connection is looked at by the timer and the start, not by the direct call, which runs
  // while still offline.
  f.syncOnce();
  f.run();
  EXPECT_EQ(f.pulls, 1);
}

TEST(SyncEngineTest, UserLookupIsCutOffAtFiveSeconds) {
  EngineFixture f;
  f.backend->holdUser = std::make_shared<Signal>(f.io.get_executor());
  f.syncOnce();
  f.run();
  f.advance(5'000);
  EXPECT_EQ(f.engine->getState().lastError, "[sync] supabase.auth.getUser timed out after 5000ms");
  // Releases the lookup that was cut off, so its coroutine can finish before the fixture is
  // destroyed.
  f.backend->holdUser->set();
  f.run();
}

TEST(SyncEngineTest, ConfigurationIsChecked) {
  struct Case {
    std::function<void(SyncEngineConfig&)> adjust;
    std::string message;
  };
  // Zero is refused for the interval, while the debounce message allows it. NaN needs a row of its
  // own because each ordered comparison with it is false, so a check for "zero or less" alone
  // would let it pass.
  const std::vector<Case> cases = {
      {[](SyncEngineConfig& c) { c.intervalMs = 0; }, "[sync] intervalMs must be a positive number (got 0)"},
      {[](SyncEngineConfig& c) { c.userFetchTimeoutMs = -1; },
       "[sync] userFetchTimeoutMs must be a positive number (got -1)"},
      {[](SyncEngineConfig& c) { c.connectivityDebounceMs = -5; },
       "[sync] connectivityDebounceMs must be >= 0 (got -5)"},
      {[](SyncEngineConfig& c) { c.cycleTimeoutMs = std::nan(""); },
       "[sync] cycleTimeoutMs must be a positive number (got NaN)"},
      {[](SyncEngineConfig& c) { c.pull = nullptr; },
       "[sync] config must provide at least one pushTable or a pull handler"},
  };
  for (const auto& c : cases) {
    try {
      // The engine is created in the fixture's constructor, so a refusal leaves from here and the
      // line after it is reached only if the value was accepted.
      EngineFixture f(c.adjust);
      FAIL() << "accepted: " << c.message;
    } catch (const SyncError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace gym::sync::test
