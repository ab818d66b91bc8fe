// The whole core as the hosts build it: the composition root, the router with
// its grants and encoder, the stores, one after another in one process.
#include <gtest/gtest.h>

#include <future>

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

}  // namespace
}  // namespace gym::app
