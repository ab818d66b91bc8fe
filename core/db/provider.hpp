#pragma once
// getDatabase: the one shared handle on the local database. The first call
// loads "sqlite:brinvola-gym.db" (which applies pending migrations); the
// outcome is kept, so a failed load fails every later call with the same
// error until the process restarts.
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "db/database.hpp"
#include "db/sql_plugin.hpp"

namespace gym::db {

class DatabaseProvider {
 public:
  explicit DatabaseProvider(std::shared_ptr<SqlPlugin> plugin, std::string url = kLocalDatabaseUrl);

  Database& getDatabase();
  const std::shared_ptr<SqlPlugin>& plugin() const { return plugin_; }
  // The database's file (whether or not it opened).
  std::filesystem::path file() const { return plugin_->fileFor(url_); }

 private:
  std::shared_ptr<SqlPlugin> plugin_;
  std::string url_;
  std::shared_ptr<Database> db_;
  std::exception_ptr error_;
};

}  // namespace gym::db
