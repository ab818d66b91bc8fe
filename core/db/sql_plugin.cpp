/*
 * Manages SQLite connections by connection string and exposes them as router commands. A load
 * checks the string, opens the file, runs the migrations registered for it and only then records
 * the connection in open_, where get and close find it. Execute and select therefore need a
 * successful load first. The command handlers share one SqlPlugin and signal bad arguments by
 * throwing SqlError.
 */
#include "db/sql_plugin.hpp"

#include <spdlog/spdlog.h>

#include "bridge/router.hpp"
#include "util/files.hpp"

namespace gym::db {

SqlPlugin::SqlPlugin(std::filesystem::path configDir) : configDir_(std::move(configDir)) {}

// Copies the list, and a second call for the same url replaces the first list instead of adding to
// it.
void SqlPlugin::addMigrations(const std::string& url, std::span<const Migration> list) {
  migrations_[url] = std::vector<Migration>(list.begin(), list.end());
}

// Maps "sqlite:gym.db" to gym.db inside configDir_. Slashes and backslashes are outside the
// permitted characters, so "sqlite:../gym.db" throws and no name can lead to another directory.
// The suffix check is case-sensitive.
std::filesystem::path SqlPlugin::fileFor(const std::string& url) const {
  static constexpr std::string_view kScheme = "sqlite:";
  if (url.rfind(kScheme, 0) != 0) throw SqlError("unsupported database connection string: " + url);
  const std::string name = url.substr(kScheme.size());
  static constexpr std::string_view kSuffix = ".db";
  // The size test must come first: it rejects an empty name before front() and keeps the
  // subtraction below from wrapping. A bare ".db" fails it too.
  bool ok = name.size() > kSuffix.size() && name.front() != '.' &&
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
  for (char c : name)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-');
  if (!ok) throw SqlError("database name must be a plain file name ending in .db: " + url);
  return configDir_ / name;
}

std::shared_ptr<Database> SqlPlugin::load(const std::string& url) {
  if (auto it = open_.find(url); it != open_.end()) return it->second;
  // Runs before the directory is created, so a refused name leaves nothing on disk.
  const auto file = fileFor(url);
  try {
    createPrivateDirectory(configDir_);
  } catch (const std::exception& e) {
    throw SqlError(e.what());
  }

  // Held only by this local pointer until the migrations succeed; if they throw, it is released
  // and open_ stays unchanged.
  auto db = std::make_shared<Database>(file);
  // The list leaves the registry only once it applied: a refused or failed
  // migration keeps it there, so every later load checks the file again and
  // refuses it again instead of opening it unchecked.
  if (auto it = migrations_.find(url); it != migrations_.end()) {
    applyMigrations(*db, it->second);
    migrations_.erase(it);
  }
  open_[url] = db;
  return db;
}

std::shared_ptr<Database> SqlPlugin::get(const std::string& url) const {
  auto it = open_.find(url);
  if (it == open_.end()) throw SqlError("database " + url + " is not loaded");
  return it->second;
}

// Drops only the plugin's own reference. A caller still holding the pointer from load or get keeps
// the Database alive until it lets go.
bool SqlPlugin::close(const std::string& url) { return open_.erase(url) != 0; }

namespace {

// The returned reference points into args, so it must not outlive them.
const std::string& textArg(const bridge::Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) throw SqlError(std::string("missing text argument `") + name + "`");
  return it->get_ref<const std::string&>();
}

// An absent or null "values" means no parameters; otherwise array order is kept.
Values valuesArg(const bridge::Json& args) {
  Values values;
  auto it = args.find("values");
  if (it == args.end() || it->is_null()) return values;
  if (!it->is_array()) throw SqlError("`values` must be an array");
  for (const auto& v : *it) values.push_back(v);
  return values;
}

}  // namespace

// Each handler captures the shared pointer by value, which keeps the plugin alive as long as the
// handler exists.
void addSqlCommands(bridge::Router& router, std::shared_ptr<SqlPlugin> plugin) {
  router.add("plugin:sql|load", [plugin](const bridge::Json& args, const bridge::Caller&, bridge::Reply reply) {
    const auto& url = textArg(args, "db");
    plugin->load(url);
    reply.resolve(url);
  });
  router.add("plugin:sql|execute", [plugin](const bridge::Json& args, const bridge::Caller&, bridge::Reply reply) {
    auto db = plugin->get(textArg(args, "db"));
    // The limit is read for every statement, so a changed setting applies from the next one.
    auto r = db->execute(textArg(args, "query"), valuesArg(args), plugin->statementTimeLimit());
    reply.resolve(bridge::Json::array({r.rowsAffected, r.lastInsertId}));
  });
  router.add("plugin:sql|select", [plugin](const bridge::Json& args, const bridge::Caller&, bridge::Reply reply) {
    auto db = plugin->get(textArg(args, "db"));
    auto rows = db->select(textArg(args, "query"), valuesArg(args), plugin->statementTimeLimit());
    auto out = bridge::OrderedJson::array();
    for (auto& row : rows) out.push_back(std::move(row));
    reply.resolveOrdered(std::move(out));
  });
  router.add("plugin:sql|close", [plugin](const bridge::Json& args, const bridge::Caller&, bridge::Reply reply) {
    // Unlike the other commands, a missing or non-text "db" answers false here instead of
    // throwing.
    bool closed;
    if (auto it = args.find("db"); it != args.end() && it->is_string()) {
      closed = plugin->close(it->get<std::string>());
    } else {
      closed = false;
    }
    reply.resolve(closed);
  });
}

}  // namespace gym::db
