#pragma once
// The local database services of one application core, wired together: the
// SQL plug-in (with the desktop migrations registered for
// "sqlite:brinvola-gym.db"; its "plugin:sql|..." commands are added with
// addSqlCommands), getDatabase, the typed query client, the bootstrap and the
// owner guard. Everything runs on the core thread.
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "db/bootstrap.hpp"
#include "db/owner.hpp"
#include "db/provider.hpp"
#include "db/query.hpp"
#include "db/sql_plugin.hpp"

namespace gym::db {

struct LocalData {
  LocalData(const std::filesystem::path& configDir, boost::asio::any_io_executor executor);

  std::shared_ptr<SqlPlugin> plugin;
  std::shared_ptr<DatabaseProvider> provider;
  LocalDb localDb;
  Bootstrap bootstrap;
  OwnerGuard owner;

  Database& getDatabase() { return provider->getDatabase(); }
};

}  // namespace gym::db
