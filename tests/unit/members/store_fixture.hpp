#pragma once
// A migrated local database in a temporary folder, a pinned clock and a sync
// port that records what the stores ask of it.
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
#include "unit/db/temp_dir.hpp"

namespace gym::stores::test {

// 2024-03-20T12:00:00Z
inline constexpr std::int64_t kNow = 1710936000000;

struct RecordedSync {
  std::vector<std::pair<std::string, std::string>> marked;  // table, id
  std::vector<std::pair<std::string, Json>> queued;         // fn, args
  int backgroundSyncs = 0;
  int deferredSyncs = 0;
  int awaitedSyncs = 0;
  bool failEnqueue = false;
};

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

  StoreSync port() {
    StoreSync s;
    auto r = recorded;
    s.markPendingSync = [r](const std::string& t, const std::string& id) { r->marked.emplace_back(t, id); };
    s.enqueueRpc = [r](const std::string& fn, const Json& args) -> std::string {
      if (r->failEnqueue) throw std::runtime_error("queue unavailable");
      r->queued.emplace_back(fn, args);
      return "call-" + std::to_string(r->queued.size());
    };
    s.requestBackgroundSync = [r](const std::string&) { ++r->backgroundSyncs; };
    s.scheduleAfterUndoWindow = [r](const std::string&) { ++r->deferredSyncs; };
    s.syncAfterWrite = [r]() -> boost::asio::awaitable<void> {
      ++r->awaitedSyncs;
      co_return;
    };
    return s;
  }

  db::Rows rows(const std::string& sql, const db::Values& values = {}) { return raw().select(sql, values); }
  Json cell(const std::string& sql, const db::Values& values = {}) {
    auto r = rows(sql, values);
    if (r.empty()) return nullptr;
    return r[0].begin().value();
  }

  db::test::TempDir dir;
  std::shared_ptr<db::DatabaseProvider> provider;
  rules::FixedClock clock{kNow, "UTC"};
  std::shared_ptr<RecordedSync> recorded = std::make_shared<RecordedSync>();
};

}  // namespace gym::stores::test
