#pragma once
// What every domain store is built with: the local database, the one sync
// port, the translations (user messages, labels) and the clock.
#include <functional>

#include "db/database.hpp"
#include "i18n/i18n.hpp"
#include "rules/clock.hpp"
#include "stores/sync_port.hpp"

namespace gym::stores {

struct StoreContext {
  // The open local database (throws while it cannot be opened).
  std::function<db::Database&()> database;
  SyncPort& sync;
  const i18n::I18n& i18n;
  const rules::Clock& clock;
};

}  // namespace gym::stores
