// The "plugin:sql|..." commands through the router, and the in-process service.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bridge/router.hpp"
#include "db/local_data.hpp"
#include "db/sql_plugin.hpp"
#include "support/temp_dir.hpp"

namespace gym::db {
namespace {

using bridge::Json;

struct Outcome {
  bool ok = false;
  Json value;
};

class SqlCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin = std::make_shared<SqlPlugin>(dir.path());
    plugin->addMigrations(kLocalDatabaseUrl, desktopMigrations());
    addSqlCommands(router, plugin);
    for (const char* id : {"plugin:sql|load", "plugin:sql|execute", "plugin:sql|select", "plugin:sql|close"})
      router.grant(id);
    caller.local = true;
  }
  Outcome call(const std::string& id, Json args) {
    Outcome out;
    bool answered = false;
    router.invoke(id, args, caller, bridge::Reply([&](bool ok, Json v) {
                    answered = true;
                    out = {ok, std::move(v)};
                  }));
    EXPECT_TRUE(answered) << id;
    return out;
  }
  Outcome exec(const std::string& query, Json values = Json::array()) {
    return call("plugin:sql|execute", {{"db", kLocalDatabaseUrl}, {"query", query}, {"values", values}});
  }
  Outcome select(const std::string& query, Json values = Json::array()) {
    return call("plugin:sql|select", {{"db", kLocalDatabaseUrl}, {"query", query}, {"values", values}});
  }

  gym::test::TempDir dir;
  std::shared_ptr<SqlPlugin> plugin;
  bridge::Router router;
  bridge::Caller caller;
};

TEST_F(SqlCommandsTest, LoadExecuteSelectRoundTrip) {
  auto loaded = call("plugin:sql|load", {{"db", kLocalDatabaseUrl}});
  ASSERT_TRUE(loaded.ok) << loaded.value.dump();
  EXPECT_EQ(loaded.value, kLocalDatabaseUrl);

  const std::string insert =
      "INSERT OR IGNORE INTO notification_inbox (id, user_id, type, data, received_at) VALUES (?, ?, ?, ?, ?)";
  auto first = exec(insert, {"n1", "u1", "staff_joined", "{}", 1700000000123});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value, Json::array({1, 1}));  // [rows affected, last insert row id]
  auto ignored = exec(insert, {"n1", "u1", "staff_joined", "{}", 1700000000123});
  ASSERT_TRUE(ignored.ok);
  EXPECT_EQ(ignored.value[0], 0) << "an insert that was ignored affects no row";

  auto flag = exec("INSERT INTO local_meta (key, value) VALUES (?, ?)", {"flag", true});
  ASSERT_TRUE(flag.ok);
  auto rows = select("SELECT value, key FROM local_meta WHERE key = ?", {"flag"});
  ASSERT_TRUE(rows.ok);
  EXPECT_EQ(rows.value, Json::parse(R"([{"key":"flag","value":"1"}])")) << "true binds as 1 (stored as text here)";

  auto typed = select("SELECT received_at, read_at, data, 1.5 AS r FROM notification_inbox");
  ASSERT_TRUE(typed.ok);
  EXPECT_EQ(typed.value, Json::parse(R"([{"received_at":1700000000123,"read_at":null,"data":"{}","r":1.5}])"));

  EXPECT_TRUE(call("plugin:sql|close", {{"db", kLocalDatabaseUrl}}).value.get<bool>());
  EXPECT_FALSE(select("SELECT 1").ok) << "closed databases answer no statement";
}

TEST_F(SqlCommandsTest, SelectKeepsTheStatementsColumnOrder) {
  auto db = plugin->load(kLocalDatabaseUrl);
  db->execute("INSERT INTO local_meta (key, value) VALUES ('k', 'v')");
  const std::string query = "SELECT value, key, 3 AS a FROM local_meta";
  const std::vector<std::string> expected{"value", "key", "a"};

  auto rows = db->select(query);
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, expected) << "in process";

  // What the page receives is the reply's serialised text.
  std::string text;
  router.invoke("plugin:sql|select", {{"db", kLocalDatabaseUrl}, {"query", query}, {"values", Json::array()}}, caller,
                bridge::Reply([&](bool ok, bridge::OrderedJson v) { text = v.dump(); }));
  EXPECT_EQ(text, R"([{"value":"v","key":"k","a":3}])") << "through the bridge";
}

TEST_F(SqlCommandsTest, BadRequestsAreRejectedWithoutEffect) {
  ASSERT_TRUE(call("plugin:sql|load", {{"db", kLocalDatabaseUrl}}).ok);
  struct Case {
    const char* name;
    std::string id;
    Json args;
  };
  std::vector<Case> cases = {
      {"path outside the config dir", "plugin:sql|load", {{"db", "sqlite:../escape.db"}}},
      {"absolute path", "plugin:sql|load", {{"db", "sqlite:/tmp/escape.db"}}},
      {"other scheme", "plugin:sql|load", {{"db", "postgres://x"}}},
      {"missing db", "plugin:sql|load", Json::object()},
      {"not loaded", "plugin:sql|select", {{"db", "sqlite:other.db"}, {"query", "SELECT 1"}}},
      {"object value",
       "plugin:sql|execute",
       {{"db", kLocalDatabaseUrl},
        {"query", "INSERT INTO local_meta (key, value) VALUES ('a', ?)"},
        {"values", {{{"x", 1}}}}}},
      {"too few values",
       "plugin:sql|execute",
       {{"db", kLocalDatabaseUrl}, {"query", "INSERT INTO local_meta (key, value) VALUES (?, ?)"}, {"values", {"a"}}}},
      {"two statements",
       "plugin:sql|execute",
       {{"db", kLocalDatabaseUrl}, {"query", "INSERT INTO local_meta (key) VALUES ('b'); DELETE FROM local_meta"}}},
      {"syntax error", "plugin:sql|select", {{"db", kLocalDatabaseUrl}, {"query", "SELEC 1"}}},
  };
  for (const auto& c : cases) {
    auto r = call(c.id, c.args);
    EXPECT_FALSE(r.ok) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.db"));
  EXPECT_EQ(select("SELECT count(*) AS n FROM local_meta").value[0]["n"], 0);
}

TEST(SqlRegistration, LocalDataAnswersThePageAndTheCore) {
  gym::test::TempDir dir;
  bridge::Router router;
  boost::asio::io_context io;
  auto data = std::make_unique<LocalData>(dir.path(), io.get_executor());
  addSqlCommands(router, data->plugin);
  EXPECT_TRUE(router.has("plugin:sql|load"));
  EXPECT_FALSE(router.isGranted("plugin:sql|load")) << "grants belong to the grant table";

  // The core's handle and the page's load share one connection and one migration run.
  Database& db = data->getDatabase();
  router.grant("plugin:sql|load");
  bridge::Caller caller;
  caller.local = true;
  bool ok = false;
  router.invoke("plugin:sql|load", {{"db", kLocalDatabaseUrl}}, caller,
                bridge::Reply([&](bool good, Json) { ok = good; }));
  EXPECT_TRUE(ok);
  EXPECT_EQ(data->plugin->get(kLocalDatabaseUrl).get(), &db);
}

}  // namespace
}  // namespace gym::db
