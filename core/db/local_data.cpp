#include "db/local_data.hpp"

#include <mutex>

#include <boost/asio/io_context.hpp>

#include "bridge/router.hpp"

namespace gym::db {

namespace {
std::mutex g_mutex;
std::shared_ptr<LocalData> g_default;

std::shared_ptr<SqlPlugin> makePlugin(const std::filesystem::path& configDir) {
  auto plugin = std::make_shared<SqlPlugin>(configDir);
  plugin->addMigrations(kLocalDatabaseUrl, desktopMigrations());
  return plugin;
}
}  // namespace

LocalData::LocalData(const std::filesystem::path& configDir, boost::asio::any_io_executor executor)
    : plugin(makePlugin(configDir)),
      provider(std::make_shared<DatabaseProvider>(plugin)),
      localDb([p = provider]() -> Database& { return p->getDatabase(); }),
      bootstrap(provider),
      owner(std::move(executor), provider) {}

std::shared_ptr<LocalData> registerLocalData(bridge::Router& router, const std::filesystem::path& configDir,
                                             boost::asio::io_context& io) {
  auto data = std::make_shared<LocalData>(configDir, io.get_executor());
  addSqlCommands(router, data->plugin);
  std::lock_guard lock(g_mutex);
  g_default = data;
  return data;
}

std::shared_ptr<LocalData> localData() {
  std::lock_guard lock(g_mutex);
  return g_default;
}

}  // namespace gym::db
