#pragma once
// The SQL service: opens SQLite databases named by a connection string
// ("sqlite:<file>") in the configuration directory, applies the migrations
// registered for that string on its first open in the process, and keeps the
// open connections. The page reaches it through the "plugin:sql|..." commands;
// the core calls it in-process.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/migrations.hpp"

namespace gym::bridge {
class Router;
}

namespace gym::db {

// The connection string of the local database.
inline constexpr const char* kLocalDatabaseUrl = "sqlite:brinvola-gym.db";
inline constexpr std::chrono::milliseconds kPageStatementTimeLimit{5000};

class SqlPlugin {
 public:
  explicit SqlPlugin(std::filesystem::path configDir);

  // Registers the migrations of a connection string (before its first load).
  void addMigrations(const std::string& url, std::span<const Migration> list);

  // Opens the database (creating the directory and file when missing). On the
  // first successful load of `url` in the process its registered migrations
  // are applied and taken out of the registry; later loads never migrate
  // again. A load that refused or failed opens nothing, and the next load
  // checks the file again. A load of an open database returns the open
  // connection.
  std::shared_ptr<Database> load(const std::string& url);
  // The open connection, or an error when `url` was not loaded.
  std::shared_ptr<Database> get(const std::string& url) const;
  // Closes the connection; false when it was not open.
  bool close(const std::string& url);

  // The file a connection string names. Only a plain file name ending in
  // ".db" inside the configuration directory is accepted, so the page can
  // never open the application's other files there as a database.
  std::filesystem::path fileFor(const std::string& url) const;

  // How long one statement of the page may run before it is stopped, so a
  // runaway query cannot hold the core thread.
  std::chrono::milliseconds statementTimeLimit() const { return statementTimeLimit_; }
  void setStatementTimeLimit(std::chrono::milliseconds limit) { statementTimeLimit_ = limit; }

 private:
  std::filesystem::path configDir_;
  std::map<std::string, std::vector<Migration>> migrations_;
  std::map<std::string, std::shared_ptr<Database>> open_;
  std::chrono::milliseconds statementTimeLimit_ = kPageStatementTimeLimit;
};

// "plugin:sql|load", "|execute", "|select", "|close". Added to the router,
// not granted (the grant table decides).
void addSqlCommands(bridge::Router& router, std::shared_ptr<SqlPlugin> plugin);

}  // namespace gym::db
