#pragma once
// A migrated local database in a temporary folder, a pinned clock, English
// translations and a sync port that records what the stores ask of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/bootstrap.hpp"
#include "db/migrations.hpp"
#include "db/provider.hpp"
#include "db/sql_plugin.hpp"
#include "rules/clock.hpp"
#include "stores/finance_store.hpp"
#include "support/fake_sync_port.hpp"
#include "support/temp_dir.hpp"

namespace gym::stores::test {

// 2024-03-20T12:00:00Z
inline constexpr std::int64_t kNow = 1710936000000;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto plugin = std::make_shared<db::SqlPlugin>(dir.path());
    plugin->addMigrations(db::kLocalDatabaseUrl, db::desktopMigrations());
    provider = std::make_shared<db::DatabaseProvider>(plugin);
    ASSERT_TRUE(db::Bootstrap(provider).initializeDatabase());
  }

  db::Database& raw() { return provider->getDatabase(); }
  std::function<db::Database&()> databaseFn() {
    return [p = provider]() -> db::Database& { return p->getDatabase(); };
  }

  // What every store of these tests is built with.
  StoreContext context() { return StoreContext{databaseFn(), sync, i18n, clock}; }

  db::Rows rows(const std::string& sql, const db::Values& values = {}) { return raw().select(sql, values); }
  Json cell(const std::string& sql, const db::Values& values = {}) {
    auto r = rows(sql, values);
    if (r.empty()) return nullptr;
    return r[0].begin().value();
  }

  gym::test::TempDir dir;
  std::shared_ptr<db::DatabaseProvider> provider;
  rules::FixedClock clock{kNow, "UTC"};
  boost::asio::io_context io;
  gym::test::FakeSyncPort sync{io};
  i18n::I18n i18n;
};

}  // namespace gym::stores::test
