// The whole core as the hosts build it: the composition root, the router with
// its grants and encoder, the stores, one after another in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "app/core.hpp"
#include "support/temp_dir.hpp"

namespace gym::app {
namespace {

using Json = bridge::Json;

struct Answer {
  bool ok = false;
  Json value;
};

Answer call(Core& core, const std::string& id, Json args) {
  std::promise<Answer> promise;
  bridge::Caller caller;
  caller.local = true;
  core.invoke(id, std::move(args), caller, bridge::Reply([&promise](bool ok, bridge::OrderedJson value) {
                promise.set_value(Answer{ok, Json::parse(value.dump())});
              }));
  auto future = promise.get_future();
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Answer{false, "no answer"};
  return future.get();
}

TEST(CoreTest, TwoCoresInTurnEachWithItsOwnServices) {
  for (const char* language : {"es", "it"}) {
    gym::test::TempDir dir;
    CoreOptions options;
    options.configDir = dir.path();
    options.backendUrl = "http://127.0.0.1:9";  // nobody listens: the core works offline
    options.backendAnonKey = "anon";
    Core core(options);
    core.start();

    // A store command through the router, answered with the store's state.
    Answer ui = call(core, "plugin:uiStore|setLanguage", Json{{"language", language}});
    ASSERT_TRUE(ui.ok) << ui.value.dump();
    EXPECT_EQ(ui.value["language"], language);

    Answer filter = call(core, "plugin:clientStore|setFilter", Json{{"search", "ÁNGELA"}});
    EXPECT_TRUE(filter.ok) << filter.value.dump();

    // A refused argument is a TypeError naming the field, encoded by this
    // core's encoder (which adds the user message).
    Answer missing = call(core, "plugin:clientStore|loadClients", Json::object());
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value["name"], "TypeError");
    EXPECT_EQ(missing.value["field"], "gymId");
    EXPECT_EQ(missing.value["userMessage"], "missing argument: gymId");

    Answer catalogue = call(core, "plugin:i18n|catalogue", Json::object());
    EXPECT_EQ(catalogue.value["language"], language);
    core.stop();
  }
}

// Runs `fn` on the core thread and waits for it (work posted earlier has run by then).
void onCore(Core& core, std::function<void()> fn) {
  std::promise<void> done;
  core.post([&] {
    fn();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(CoreTest, ALanguageChangeRepublishesTheStoresTextsWithoutAReload) {
  gym::test::TempDir dir;
  CoreOptions options;
  options.configDir = dir.path();
  options.backendUrl = "http://127.0.0.1:9";
  options.backendAnonKey = "anon";
  Core core(options);
  core.start();
  ASSERT_TRUE(call(core, "plugin:uiStore|setLanguage", Json{{"language", "en"}}).ok);

  // Every store whose state carries texts it made publishes again.
  const std::vector<std::string> stores = {"store://clientStore",   "store://financeStore", "store://classStore",
                                           "store://routineStore",  "store://staffStore",   "store://inviteStore",
                                           "store://servicesStore", "store://gymStore",     "store://dashboardStore",
                                           "store://inboxStore"};
  std::map<std::string, int> published;
  std::vector<long long> taps;
  auto monthLabel = [&core] {
    std::string label;
    onCore(core, [&] { label = core.events().currentState("store://financeStore").value()["ledger"]["monthLabel"]; });
    return label;
  };
  onCore(core, [&] {
    for (const auto& event : stores)
      taps.push_back(core.events().tap(event, [&published, event](const Json&) { ++published[event]; }));
  });
  const std::string english = monthLabel();

  ASSERT_TRUE(call(core, "plugin:uiStore|setLanguage", Json{{"language", "es"}}).ok);
  const std::string spanish = monthLabel();
  // The page hears of the states once the loop delivers them.
  std::map<std::string, int> seen;
  auto heard = [&] {
    onCore(core, [&] { seen = published; });
    return std::all_of(stores.begin(), stores.end(), [&](const std::string& e) { return seen[e] > 0; });
  };
  for (int i = 0; i < 100 && !heard(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& event : stores) EXPECT_GE(seen[event], 1) << event;
  EXPECT_NE(spanish, english) << "the ledger's month is named in the new language";

  ASSERT_TRUE(call(core, "plugin:uiStore|setLanguage", Json{{"language", "en"}}).ok);
  EXPECT_EQ(monthLabel(), english);
  onCore(core, [&] {
    for (long long id : taps) core.events().untap(id);
  });
  core.stop();
}

}  // namespace
}  // namespace gym::app
