/*
 * Decides whether the data on disk is kept, adopted or wiped for a user, and tells all waiting
 * callers. ensureLocalDataOwner starts a run or joins the one in flight for that user, runGuard
 * decides, and the completion handler stores the result in the shared Run and wakes the waiters.
 * Nothing is locked: the state relies on running on the executor's thread. Apart from waiting for
 * a replaced run, runGuard does not suspend, so no other run slips in between its read of the
 * owner and its write.
 */
#include "db/owner.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "db/integrity.hpp"

namespace gym::db {

namespace asio = boost::asio;

const char* toString(LocalOwnerOutcome outcome) {
  switch (outcome) {
    case LocalOwnerOutcome::Kept:
      return "kept";
    case LocalOwnerOutcome::Adopted:
      return "adopted";
    case LocalOwnerOutcome::Wiped:
      return "wiped";
  }
  return "wiped";
}

namespace {
std::string describe(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown error";
}
}  // namespace

// detailMessage_ is computed from detail_, so detail_ must stay declared first in the class.
LocalDataNotReadyError::LocalDataNotReadyError(std::exception_ptr detail)
    : AppError(ErrorKind::LocalDataNotReady, "local data not ready for this user"),
      detail_(std::move(detail)),
      detailMessage_(describe(detail_)) {}

std::optional<std::string> getLocalOwnerId(Database& db) {
  auto rows = db.select("SELECT value FROM local_meta WHERE key = ?", {kLocalOwnerKey});
  if (rows.empty() || rows[0]["value"].is_null()) return std::nullopt;
  return rows[0]["value"].get<std::string>();
}

void setLocalOwnerId(Database& db, const std::string& userId) {
  db.execute("INSERT INTO local_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             {kLocalOwnerKey, userId});
}

void wipeLocalData(Database& db) {
  std::exception_ptr first;
  for (const char* table : kWipeTables) {
    try {
      db.execute(std::string("DELETE FROM ") + table);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// One guard run; joiners wait on the timer until it settles.
struct OwnerGuard::Run {
  explicit Run(asio::any_io_executor ex, bool interactive) : interactive(interactive), signal(ex) {
    // The timer does not expire by itself; cancel() is what ends a wait.
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  bool interactive;
  bool settled = false;
  LocalOwnerOutcome outcome = LocalOwnerOutcome::Wiped;
  std::exception_ptr error;
  asio::steady_timer signal;
};

OwnerGuard::OwnerGuard(asio::any_io_executor executor, std::shared_ptr<DatabaseProvider> provider)
    : executor_(std::move(executor)), provider_(std::move(provider)) {}

OwnerGuard::~OwnerGuard() = default;

void OwnerGuard::wipeLocalData() { db::wipeLocalData(provider_->getDatabase()); }

// Takes the pointer by value, which keeps the Run alive after it has left inFlight_. The loop
// rechecks settled, so a wake-up alone ends nothing and a settled run returns at once.
asio::awaitable<LocalOwnerOutcome> OwnerGuard::wait(std::shared_ptr<Run> run) {
  while (!run->settled) {
    boost::system::error_code ec;
    co_await run->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (run->error) std::rethrow_exception(run->error);
  co_return run->outcome;
}

asio::awaitable<LocalOwnerOutcome> OwnerGuard::ensureLocalDataOwner(std::string userId, bool interactive) {
  std::shared_ptr<Run> replaced;
  if (auto it = inFlight_.find(userId); it != inFlight_.end()) {
    // A silent call may join any run, but an interactive one joins only an interactive run.
    // Otherwise it starts its own and hands it the silent run to wait for.
    if (it->second->interactive || !interactive) co_return co_await wait(it->second);
    replaced = it->second;
  }
  auto run = std::make_shared<Run>(executor_, interactive);
  inFlight_[userId] = run;
  asio::co_spawn(executor_, runGuard(userId, interactive, replaced),
                 [this, run, userId](std::exception_ptr error, LocalOwnerOutcome outcome) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const LocalDataNotReadyError&) {
                       run->error = error;
                     } catch (const LocalDatabaseDamagedError&) {
                       run->error = error;
                     } catch (...) {
                       // Other failures are wrapped, then replaced by the damage error if the file
                       // turns out to be damaged.
                       run->error = std::make_exception_ptr(LocalDataNotReadyError(error));
                       try {
                         throwIfDamaged(provider_->file());
                       } catch (...) {
                         run->error = std::current_exception();
                       }
                     }
                   }
                   run->outcome = outcome;
                   run->settled = true;
                   // An interactive run may have taken this user's slot meanwhile, so the entry
                   // goes only if it is still this run.
                   if (auto it = inFlight_.find(userId); it != inFlight_.end() && it->second == run)
                     inFlight_.erase(it);
                   run->signal.cancel();
                 });
  co_return co_await wait(run);
}

asio::awaitable<LocalOwnerOutcome> OwnerGuard::runGuard(std::string userId, bool interactive,
                                                        std::shared_ptr<Run> replaced) {
  auto wipe = [&] {
    Database& db = provider_->getDatabase();
    db::wipeLocalData(db);
    // Must follow the wipe: local_meta is one of the emptied tables, so an id written earlier
    // would be deleted.
    setLocalOwnerId(db, userId);
    return LocalOwnerOutcome::Wiped;
  };

  if (replaced) {
    std::optional<LocalOwnerOutcome> previous;
    try {
      previous = co_await wait(replaced);
    } catch (...) {
    }
    // The silent run has just stamped unowned data with this user's id, so reading the owner now
    // would say Kept. An interactive sign-in must not inherit that data, hence the wipe.
    if (previous == LocalOwnerOutcome::Adopted) co_return wipe();
  }

  std::optional<std::string> owner;
  try {
    owner = getLocalOwnerId(provider_->getDatabase());
  } catch (const std::exception& e) {
    spdlog::warn("[auth] could not read the local data owner: {}", e.what());
    // A damaged file keeps what it holds: no wipe.
    throwIfDamaged(provider_->file());
    // If the load itself failed, wipe() meets the provider's stored error again and the run fails
    // without deleting anything.
    co_return wipe();
  }
  if (owner && *owner == userId) co_return LocalOwnerOutcome::Kept;
  if (!owner && !interactive) {
    setLocalOwnerId(provider_->getDatabase(), userId);
    co_return LocalOwnerOutcome::Adopted;
  }
  co_return wipe();
}

}  // namespace gym::db
