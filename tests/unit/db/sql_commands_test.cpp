// The "plugin:sql|..." commands through the router, and the in-process service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "bridge/router.hpp"
#include "db/local_data.hpp"
#include "db/sql_plugin.hpp"
#include "support/temp_dir.hpp"

namespace gym::db {
namespace {

using bridge::Json;

// Drives the SQL commands as a page does, passing an id and JSON arguments to the router, and
// checks what is answered, what is refused and what is left on disk. The fixture grants the four
// commands and turns each reply into an Outcome. A database must be loaded by its URL before
// statements on it are answered, so the fixture's tests load it first, by command or through the
// shared plugin. The last two tests work without the fixture, on file modes and on the connection
// that native code and page share.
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
    // addSqlCommands registers the handlers but grants nothing, so each id needs its own grant
    // before a page may call it.
    for (const char* id : {"plugin:sql|load", "plugin:sql|execute", "plugin:sql|select", "plugin:sql|close"})
      router.grant(id);
    caller.local = true;
  }
  // Turns the router's callback into a return value. The reply has to arrive before invoke
  // returns, because the lambda refers to locals of this call. Since ok starts as false, a lost
  // reply would look like a refusal; answered tells the two apart.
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
  // The values fill the ? marks in order. The default is an explicit empty array, since a
  // default-constructed Json would be sent as null.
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
  // The reply repeats the URL, the same string that names the database in later commands.
  EXPECT_EQ(loaded.value, kLocalDatabaseUrl);

  const std::string insert =
      "INSERT OR IGNORE INTO notification_inbox (id, user_id, type, data, received_at) VALUES (?, ?, ?, ?, ?)";
  auto first = exec(insert, {"n1", "u1", "staff_joined", "{}", 1700000000123});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value, Json::array({1, 1}));  // [rows affected, last insert row id]
  // The same row again meets the existing n1, and OR IGNORE turns the conflict into a success.
  // Only element 0 is checked, because SQLite keeps the last insert row id of the earlier insert.
  auto ignored = exec(insert, {"n1", "u1", "staff_joined", "{}", 1700000000123});
  ASSERT_TRUE(ignored.ok);
  EXPECT_EQ(ignored.value[0], 0) << "an insert that was ignored affects no row";

  auto flag = exec("INSERT INTO local_meta (key, value) VALUES (?, ?)", {"flag", true});
  ASSERT_TRUE(flag.ok);
  auto rows = select("SELECT value, key FROM local_meta WHERE key = ?", {"flag"});
  ASSERT_TRUE(rows.ok);
  // This comparison ignores key order: the statement selects value first, the expected text has
  // key first. Column order has its own test below.
  EXPECT_EQ(rows.value, Json::parse(R"([{"key":"flag","value":"1"}])")) << "true binds as 1 (stored as text here)";

  auto typed = select("SELECT received_at, read_at, data, 1.5 AS r FROM notification_inbox");
  ASSERT_TRUE(typed.ok);
  // Commands do not go through the query layer's mapping, so received_at keeps its milliseconds,
  // and data comes back as a string, not as parsed JSON.
  EXPECT_EQ(typed.value, Json::parse(R"([{"received_at":1700000000123,"read_at":null,"data":"{}","r":1.5}])"));

  EXPECT_TRUE(call("plugin:sql|close", {{"db", kLocalDatabaseUrl}}).value.get<bool>());
  EXPECT_FALSE(select("SELECT 1").ok) << "closed databases answer no statement";
}

TEST_F(SqlCommandsTest, SelectKeepsTheStatementsColumnOrder) {
  // The router works on this same plugin object, so loading here also opens the URL for the select
  // command further down.
  auto db = plugin->load(kLocalDatabaseUrl);
  db->execute("INSERT INTO local_meta (key, value) VALUES ('k', 'v')");
  // The columns are deliberately not alphabetical: a JSON type that sorts its keys would give a,
  // key, value.
  const std::string query = "SELECT value, key, 3 AS a FROM local_meta";
  const std::vector<std::string> expected{"value", "key", "a"};

  auto rows = db->select(query);
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, expected) << "in process";

  // What the page receives is the reply's serialised text.
  std::string text;
  // The helper call is not used here, as it stores the reply in a Json; the OrderedJson handler
  // keeps the columns in statement order.
  router.invoke("plugin:sql|select", {{"db", kLocalDatabaseUrl}, {"query", query}, {"values", Json::array()}}, caller,
                bridge::Reply([&](bool ok, bridge::OrderedJson v) { text = v.dump(); }));
  EXPECT_EQ(text, R"([{"value":"v","key":"k","a":3}])") << "through the bridge";
}

TEST_F(SqlCommandsTest, BadRequestsAreRejectedWithoutEffect) {
  // Loaded first, so that the statement cases fail for their own reason and not because the
  // database is closed.
  ASSERT_TRUE(call("plugin:sql|load", {{"db", kLocalDatabaseUrl}}).ok);
  struct Case {
    const char* name;
    std::string id;
    Json args;
  };
  // The load cases cover paths that leave the folder and names inside it that are not databases of
  // their own. Too few values needs an explicit check, because SQLite treats an unbound ? as NULL
  // and would run the statement.
  std::vector<Case> cases = {
      {"path outside the config dir", "plugin:sql|load", {{"db", "sqlite:../escape.db"}}},
      {"the session file", "plugin:sql|load", {{"db", "sqlite:secrets.json"}}},
      {"the preferences file", "plugin:sql|load", {{"db", "sqlite:preferences.json"}}},
      {"a journal of the database", "plugin:sql|load", {{"db", "sqlite:brinvola-gym.db-wal"}}},
      {"a bare suffix", "plugin:sql|load", {{"db", "sqlite:.db"}}},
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
  // Looks in the parent directory, where ../escape.db would have been created.
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.db"));
  // A count of zero shows that none of the refused inserts left a row, and that the connection
  // still answers.
  EXPECT_EQ(select("SELECT count(*) AS n FROM local_meta").value[0]["n"], 0);
}

// What a page could try through the SQL commands to reach native code or other
// files: every one is refused, the process lives, and the database still works.
TEST_F(SqlCommandsTest, PageStatementsCannotReachOtherFilesOrNativeCode) {
  ASSERT_TRUE(call("plugin:sql|load", {{"db", kLocalDatabaseUrl}}).ok);
  const auto outside = dir.path() / "outside";
  // The flag isSelect picks the command to use. Entries count as refused unless they say
  // otherwise, which only the harmless listing does.
  struct Case {
    const char* name;
    std::string query;
    bool isSelect;
    bool refused = true;
  };
  const std::vector<Case> cases = {
      {"read the tokenizer's address", "SELECT hex(fts3_tokenizer('simple')) AS p", true},
      {"register a tokenizer at any address", "SELECT fts3_tokenizer('evil', x'4141414141414141') AS p", true},
      {"register through a nested call", "SELECT upper(fts3_tokenizer('x', zeroblob(8))) AS p", true},
      {"load a library", "SELECT load_extension('/tmp/nowhere.so') AS p", true},
      {"attach another file", "ATTACH DATABASE '" + outside.string() + "-a.db' AS other", false},
      {"list the databases (harmless)", "SELECT name FROM pragma_database_list", true, false},
      {"detach the main database", "DETACH DATABASE main", false},
      {"copy the database anywhere", "VACUUM INTO '" + outside.string() + "-copy.db'", false},
      {"rewrite the schema text", "PRAGMA writable_schema = ON", false},
      {"read the schema switch", "PRAGMA writable_schema", true},
      {"move temporary files", "PRAGMA temp_store_directory = '" + dir.path().string() + "'", false},
      {"move data files", "PRAGMA data_store_directory = '" + dir.path().string() + "'", false},
      {"trust the schema", "PRAGMA trusted_schema = ON", false},
  };
  for (const auto& c : cases) {
    auto r = c.isSelect ? select(c.query) : exec(c.query);
    EXPECT_EQ(r.ok, !c.refused) << c.name << ": " << r.value.dump();
  }
  // An FTS3 table cannot name a tokenizer that was never registered.
  EXPECT_FALSE(exec("CREATE VIRTUAL TABLE t USING fts3(x, tokenize=evil)").ok);
  for (const char* suffix : {"-a.db", "-copy.db"}) {
    // The += operator appends to the file name without a separator, giving outside-a.db, where /=
    // would have made a path below outside.
    auto f = outside;
    f += suffix;
    EXPECT_FALSE(std::filesystem::exists(f)) << f;
  }
  // The connection is unharmed and keeps the pragmas the application uses.
  EXPECT_TRUE(exec("INSERT INTO local_meta (key, value) VALUES ('k', 'v')").ok);
  // SQLite keeps this setting per connection and has it off by default, so 1 shows that the value
  // set by the application is still in force.
  EXPECT_EQ(select("PRAGMA foreign_keys").value, Json::parse(R"([{"foreign_keys":1}])"));
  EXPECT_TRUE(select("SELECT name FROM pragma_table_info('local_meta')").ok);
  EXPECT_EQ(select("SELECT count(*) AS n FROM local_meta").value[0]["n"], 1);
}

TEST_F(SqlCommandsTest, ARunawayPageStatementIsStoppedAndTheConnectionGoesOn) {
  // A short limit keeps the test quick, since the endless statements below run until it expires.
  plugin->setStatementTimeLimit(std::chrono::milliseconds(100));
  ASSERT_TRUE(call("plugin:sql|load", {{"db", kLocalDatabaseUrl}}).ok);
  // The recursion has no end condition, and count(*) gives no row before its input is exhausted,
  // so this statement can only end by being stopped.
  auto endless = select("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) AS c FROM n");
  ASSERT_FALSE(endless.ok);
  EXPECT_NE(endless.value.dump().find("statement stopped after running longer than 100 ms"), std::string::npos)
      << endless.value.dump();
  // A write has to be undone as well as stopped: rows such as k1 and k2 that are already in must
  // go again, which the zero count below checks.
  auto endlessWrite = exec(
      "INSERT INTO local_meta (key, value) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
      "SELECT 'k' || i, 'v' FROM n");
  EXPECT_FALSE(endlessWrite.ok);
  EXPECT_EQ(select("SELECT count(*) AS n FROM local_meta").value[0]["n"], 0) << "the stopped write left nothing";

  // The core's own statements are not bounded by the page's limit.
  auto db = plugin->get(kLocalDatabaseUrl);
  // Runs on the Database itself, not through a command. The recursion adds rows while i is below
  // 20000, so the last one is 20000 and the count is the same.
  EXPECT_EQ(db->select("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                       "SELECT count(*) AS c FROM n")[0]["c"],
            20000);
  EXPECT_TRUE(select("SELECT 1 AS one").ok);
}

TEST(SqlFiles, TheFolderAndTheDatabaseAreTheOwnersOnly) {
  // The mask drops the file type bits from st_mode, leaving the permissions to compare with values
  // such as 0600.
  auto mode = [](const std::filesystem::path& p) {
    // The keyword struct is required, because stat also names the function called on the next
    // line.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  gym::test::TempDir root;
  {
    // A fresh folder: created narrow, whatever the umask lets through.
    const auto configDir = root.path() / "config" / "gym";
    // Neither config nor gym exists yet, so both have to be created on the way to the database.
    SqlPlugin plugin(configDir);
    auto db = plugin.load(kLocalDatabaseUrl);
    // This write makes SQLite create the -wal file, which needs the same narrow mode because it
    // holds database content.
    db->execute("CREATE TABLE IF NOT EXISTS t (x)");
    EXPECT_EQ(mode(configDir), 0700u);
    EXPECT_EQ(mode(configDir / "brinvola-gym.db"), 0600u);
    EXPECT_EQ(mode(configDir / "brinvola-gym.db-wal"), 0600u);
  }
  {
    // What an older version left readable by others is narrowed on open.
    const auto configDir = root.path() / "old";
    // Sets up the wide modes by hand. The Database lives in its own block, so it is closed before
    // its file changes mode, and chmod is used because the umask does not affect it.
    std::filesystem::create_directories(configDir);
    ::chmod(configDir.c_str(), 0755);
    { Database(configDir / "brinvola-gym.db").execute("CREATE TABLE t (x)"); }
    ::chmod((configDir / "brinvola-gym.db").c_str(), 0644);
    // No statement follows the load, so opening alone has to narrow both the folder and the file.
    SqlPlugin plugin(configDir);
    plugin.load(kLocalDatabaseUrl);
    EXPECT_EQ(mode(configDir), 0700u);
    EXPECT_EQ(mode(configDir / "brinvola-gym.db"), 0600u);
  }
}

TEST(SqlRegistration, LocalDataAnswersThePageAndTheCore) {
  gym::test::TempDir dir;
  bridge::Router router;
  boost::asio::io_context io;
  // LocalData takes an executor, but io is never run, so nothing checked here may depend on work
  // posted to it. Being declared later, data is destroyed before io.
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
  // The database is already open through getDatabase, so this load has to find that connection
  // instead of making its own.
  router.invoke("plugin:sql|load", {{"db", kLocalDatabaseUrl}}, caller,
                bridge::Reply([&](bool good, Json) { ok = good; }));
  EXPECT_TRUE(ok);
  // Compares addresses, because equal contents would not rule out a second connection to the same
  // file.
  EXPECT_EQ(data->plugin->get(kLocalDatabaseUrl).get(), &db);
}

}  // namespace
}  // namespace gym::db
