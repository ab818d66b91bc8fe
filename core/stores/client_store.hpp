#pragma once
// The member store `clientStore`: the active gym's roster (memberships of role
// "client" with the member's profile, dues plan and payment status), answers to
// membership requests, shared invite codes, dues plans and dues payments.
//
// Dues payments are decided by the backend but taken offline: the payment is
// queued as a named procedure call keyed by a new id, and its expected effect is
// mirrored locally at once (an income transaction under that id, the plan's
// paid-through one period on). If the call is given up, rollbackDuesRpc removes
// the transaction and the next pull restores the plan.
//
// Page commands ("plugin:clientStore|<op>"): setFilter {search?, status?},
// loadClients {gymId}, approveClient / rejectClient {gymId, membershipId},
// generateInviteCode {gymId, daysValid, maxUses}, saveDuesPlan {gymId,
// profileId, values: {amount, currency, period, cycleStart}, firstPayment?:
// {categoryId}}, setDuesPaused {gymId, profileId, paused}, removeDuesPlan
// {gymId, profileId}, registerDuesPayment {gymId, profileId, payment:
// {categoryId, amount, transactionDate}}, reset. Amounts may come as typed
// text (read with parseAmount). The signed-in user records payments.
// State: "store://clientStore" {clients, loading, loaded, error, filter,
// visible, statusCounts, viewState, today}.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "rules/clock.hpp"
#include "rules/dues.hpp"
#include "stores/finance_store.hpp"

namespace boost::asio {
class io_context;
}
namespace gym::sync {
struct QueuedRpc;
struct RollbackOps;
}  // namespace gym::sync

namespace gym::stores {

inline constexpr std::string_view kInviteAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kInviteCodeLength = 6;

// Six characters of the invite alphabet from the cryptographic random source.
std::string newInviteCode();

// ---- roster rules ----
struct RosterFilter {
  std::string search;
  std::string status = "all";
};
// 0 pending, 1 overdue, 2 dueToday, 3 anything else.
int rosterRank(std::string_view status);
bool matchesSearch(const Json& row, std::string_view search);
// The shown rows: search and status filter, then a stable sort by rank.
Json visibleClients(const Json& clients, const RosterFilter& filter);
// {all, <status>: n} over the rows that match the search alone.
Json statusCounts(const Json& clients, std::string_view search);
// "table", "noMatch" or "empty".
std::string rosterViewState(bool loaded, bool loading, const Json& clients, const Json& visible,
                            const RosterFilter& filter);
// "registerPayment", "answerRequest" or "" for a row.
std::string rowAction(const Json& row);

// The invite dialog's fields, typed text or numbers: days valid (above 0) and
// max uses (blank for unlimited, else above 0). The expiry is that many days
// after `nowMs`.
struct InviteLimits {
  std::int64_t expiresAtMs = 0;
  std::optional<std::int64_t> maxUses;
};
InviteLimits inviteCodeLimits(const Json& daysValid, const Json& maxUses, std::int64_t nowMs);

// ---- dues plan and payment inputs ----
struct DuesPlanValues {
  double amount = 0;
  std::string currency;
  std::string period;
  std::string cycleStart;
};
struct FirstPayment {
  std::string categoryId;
  std::string recordedBy;
};
struct PaymentInput {
  std::string categoryId;
  double amount = 0;
  std::string transactionDate;
};
// Read and checked input from the page; an InputError names the field.
DuesPlanValues duesPlanValuesFromJson(const Json& values);
PaymentInput paymentInputFromJson(const Json& payment);

// The plan record (camelCase, times as ISO-8601 text) of a `gym_member_billing` row.
Json duesPlanRecord(const db::Row& row);
rules::DuesPlan duesPlanFromRecord(const Json& record);

// What the store needs from the backend for the operations that go to it directly.
struct ClientBackend {
  std::function<boost::asio::awaitable<Json>(const std::string& fn, const Json& args)> rpc;
  // The signed-in user as the backend confirms it; none when signed out.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> getUserId;
};

// The dead-call rollback of the dues procedures (a no-op for other calls).
void rollbackDuesRpc(const sync::QueuedRpc& call, std::exception_ptr error, const sync::RollbackOps& ops);

class ClientStore {
 public:
  using Publish = std::function<void(const Json& snapshot)>;
  using DatabaseFn = std::function<db::Database&()>;

  ClientStore(DatabaseFn database, StoreSync sync, ClientBackend backend, const rules::Clock& clock,
              Publish publish = {}, std::function<std::string()> language = {});

  Json snapshot() const;
  const Json& clients() const { return clients_; }
  const RosterFilter& filter() const { return filter_; }

  void setFilter(const Json& partial);
  void loadClients(const std::string& gymId);
  boost::asio::awaitable<void> approveClient(std::string gymId, std::string membershipId);
  boost::asio::awaitable<void> rejectClient(std::string gymId, std::string membershipId);
  boost::asio::awaitable<Json> generateInviteCode(std::string gymId, std::int64_t expiresAtMs,
                                                  std::optional<std::int64_t> maxUses);

  // Answers "none", "queued" or "failed" (the first payment).
  std::string saveDuesPlan(const std::string& gymId, const std::string& profileId, const DuesPlanValues& values,
                           const std::optional<FirstPayment>& firstPayment);
  void setDuesPaused(const std::string& gymId, const std::string& profileId, bool paused);
  void removeDuesPlan(const std::string& gymId, const std::string& profileId);
  void registerDuesPayment(const std::string& gymId, const std::string& recordedBy, const std::string& profileId,
                           const PaymentInput& payment);
  std::string queueFirstDuesPayment(const std::string& gymId, const std::string& profileId, const std::string& planId,
                                    const DuesPlanValues& values, const FirstPayment& firstPayment,
                                    const std::optional<std::string>& previousPaidThrough);

  void reset();

 private:
  db::Database& db() { return database_(); }
  std::int64_t now() const { return clock_.nowMs(); }
  std::optional<db::Row> activePlan(const std::string& gymId, const std::string& profileId);
  std::string gymToday(const std::string& gymId);
  boost::asio::awaitable<void> answer(const char* fn, std::string gymId, std::string membershipId);
  void backgroundSync();
  void publish() const;

  DatabaseFn database_;
  StoreSync sync_;
  ClientBackend backend_;
  const rules::Clock& clock_;
  Publish publish_;
  std::function<std::string()> language_;
  Json clients_ = Json::array();
  bool loading_ = false;
  bool loaded_ = false;
  std::optional<std::string> error_;
  RosterFilter filter_;
  std::string today_;
};

std::shared_ptr<ClientStore> registerClientStore(bridge::Router& router, bridge::EventHub& events,
                                                 boost::asio::any_io_executor executor, ClientStore::DatabaseFn database,
                                                 StoreSync sync, ClientBackend backend,
                                                 std::function<std::optional<std::string>()> currentUserId,
                                                 const rules::Clock& clock = rules::systemClock());

}  // namespace gym::stores

namespace gym::stores {

// Builds the process's member and finance stores on the registered local data
// and backend client, exposes their commands, registers their resets and, once
// the loop runs, calls `installRollback` (which hands rollbackDuesRpc to the
// sync service).
void registerMemberStores(bridge::Router& router, bridge::EventHub& events, boost::asio::io_context& io,
                          StoreSync sync, std::function<void()> installRollback);

}  // namespace gym::stores

// ---- wiring with the process's sync service ----
// Inline, so that the stores library itself does not link the sync engine: the
// application (which links both) compiles these where it registers modules.
#include <spdlog/spdlog.h>

#include "sync/module.hpp"
#include "sync/service.hpp"

namespace gym::stores {

// The port over the process's sync service, resolved at each call so that the
// order of module registration does not matter.
inline StoreSync processStoreSync() {
  auto service = [] {
    auto s = sync::syncService();
    if (!s) throw AppError(ErrorKind::Unavailable, "sync service not ready");
    return s;
  };
  StoreSync port;
  port.markPendingSync = [service](const std::string& table, const std::string& id) {
    service()->local().markPendingSync(table, id);
  };
  port.enqueueRpc = [service](const std::string& fn, const Json& args) { return service()->local().enqueueRpc(fn, args); };
  port.requestBackgroundSync = [](const std::string& tag) {
    if (auto s = sync::syncService()) s->requestBackgroundSync(tag);
  };
  port.scheduleAfterUndoWindow = [](const std::string& tag) {
    if (auto s = sync::syncService()) s->scheduleAfterUndoWindow(tag);
  };
  port.syncAfterWrite = []() -> boost::asio::awaitable<void> {
    if (auto s = sync::syncService()) co_await s->syncAfterWrite();
  };
  return port;
}

inline void installDuesRollback() {
  if (auto s = sync::syncService())
    s->setRollback(sync::SyncService::RollbackKind::Dues, rollbackDuesRpc);
  else
    spdlog::error("[clientStore] no sync service: given-up dues payments will not be rolled back");
}

inline void registerMemberStores(bridge::Router& router, bridge::EventHub& events, boost::asio::io_context& io) {
  registerMemberStores(router, events, io, processStoreSync(), installDuesRollback);
}

}  // namespace gym::stores
