/*
 * Builds the database services in dependency order, registering migrations before the provider
 * receives the plug-in.
 */
#include "db/local_data.hpp"

namespace gym::db {

namespace {
std::shared_ptr<SqlPlugin> makePlugin(const std::filesystem::path& configDir) {
  auto plugin = std::make_shared<SqlPlugin>(configDir);
  plugin->addMigrations(kLocalDatabaseUrl, desktopMigrations());
  return plugin;
}
}  // namespace

// Members initialise in declaration order, so plugin and provider must stay declared ahead of
// their users.
LocalData::LocalData(const std::filesystem::path& configDir, boost::asio::any_io_executor executor)
    : plugin(makePlugin(configDir)),
      provider(std::make_shared<DatabaseProvider>(plugin)),
      localDb([p = provider]() -> Database& { return p->getDatabase(); }),
      bootstrap(provider),
      owner(std::move(executor), provider) {}

}  // namespace gym::db
