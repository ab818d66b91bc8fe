/*
 * Opens the local database on first use; db_ and error_ start empty and at most one of them ever
 * gets set.
 */
#include "db/provider.hpp"

namespace gym::db {

DatabaseProvider::DatabaseProvider(std::shared_ptr<SqlPlugin> plugin, std::string url)
    : plugin_(std::move(plugin)), url_(std::move(url)) {}

Database& DatabaseProvider::getDatabase() {
  if (db_) return *db_;
  if (error_) std::rethrow_exception(error_);
  try {
    db_ = plugin_->load(url_);
  } catch (...) {
    error_ = std::current_exception();
    throw;
  }
  return *db_;
}

}  // namespace gym::db
