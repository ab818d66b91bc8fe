#pragma once
// The local database services of one process, wired together: the SQL
// plug-in (with the desktop migrations registered for
// "sqlite:brinvola-gym.db"), getDatabase, the typed query client, the
// bootstrap and the owner guard. Everything runs on the core thread.
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "db/bootstrap.hpp"
#include "db/owner.hpp"
#include "db/provider.hpp"
#include "db/query.hpp"
#include "db/sql_plugin.hpp"

namespace boost::asio {
class io_context;
}

namespace gym::bridge {
class Router;
}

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

// Builds the process's local data services, adds the "plugin:sql|..."
// commands to the router and keeps the services as the process default.
// The owner guard runs on `io`, the core's event loop.
std::shared_ptr<LocalData> registerLocalData(bridge::Router& router, const std::filesystem::path& configDir,
                                             boost::asio::io_context& io);

// The services registered for this process (null before registration).
std::shared_ptr<LocalData> localData();

}  // namespace gym::db
