#include "sync/module.hpp"

#include <mutex>

#include <boost/asio/io_context.hpp>

#include "backend/client.hpp"
#include "bridge/async.hpp"
#include "bridge/events.hpp"
#include "bridge/router.hpp"
#include "db/local_data.hpp"
#include "sync/service.hpp"
#include "sync/store.hpp"
#include "sync/tables.hpp"

namespace gym::sync {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
std::mutex g_mutex;
std::shared_ptr<SyncService> g_service;
std::shared_ptr<SyncStore> g_store;

// The backend client is looked up at each use: the backend module may be
// registered after this one.
class LazyBackend : public SyncBackend {
 public:
  std::shared_ptr<SyncBackend> get() {
    auto client = backend::backendClientPtr();
    if (!client) throw SyncError("backend client not ready");
    if (client != client_) {
      client_ = client;
      inner_ = makeClientBackend(client);
    }
    return inner_;
  }
  asio::awaitable<std::optional<std::string>> getUserId() override {
    auto b = get();
    std::optional<std::string> id = co_await b->getUserId();
    co_return id;
  }
  asio::awaitable<void> upsert(std::string t, json rows, std::string c) override {
    auto b = get();
    co_await b->upsert(std::move(t), std::move(rows), std::move(c));
  }
  asio::awaitable<void> deleteById(std::string t, std::string id) override {
    auto b = get();
    co_await b->deleteById(std::move(t), std::move(id));
  }
  asio::awaitable<json> rpc(std::string fn, json args) override {
    auto b = get();
    json result = co_await b->rpc(std::move(fn), std::move(args));
    co_return result;
  }

 private:
  std::shared_ptr<backend::BackendClient> client_;
  std::shared_ptr<SyncBackend> inner_;
};

std::string text(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    throw AppError(ErrorKind::InvalidValue, std::string("missing argument: ") + key, {}, key);
  return args[key].get<std::string>();
}
}  // namespace

void registerModule(bridge::Router& router, bridge::EventHub& events, asio::io_context& io,
                    std::shared_ptr<platform::Connectivity> connectivity) {
  auto ex = io.get_executor();
  SyncService::Options o;
  o.executor = ex;
  o.local = std::make_shared<SyncLocalStore>(
      []() -> db::Database& {
        auto data = db::localData();
        if (!data) throw SyncError("local database not ready");
        return data->getDatabase();
      },
      [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      });
  o.backend = std::make_shared<LazyBackend>();
  o.client = [] { return backend::backendClientPtr(); };
  o.connectivity = makePlatformConnectivity(std::move(connectivity), ex);
  o.timers = makeAsioTimers(ex);
  auto service = SyncService::create(o);
  auto* hub = &events;
  auto store = SyncStore::create(service, [hub](const json& snapshot) {
    json s = snapshot;
    if (auto data = db::localData()) s["schemaDrift"] = data->bootstrap.getSchemaDrift() != nullptr;
    hub->publishState("store://syncStore", std::move(s));
  });
  {
    std::lock_guard lock(g_mutex);
    g_service = service;
    g_store = store;
  }

  const std::string p = "plugin:syncStore|";
  router.expose(p + "retryFailures", bridge::coHandler(ex, [store](const json&, const bridge::Caller&) -> asio::awaitable<json> {
                  co_await store->retryFailures();
                  co_return nullptr;
                }));
  router.expose(p + "discardFailure", bridge::coHandler(ex, [store](const json& args, const bridge::Caller&) -> asio::awaitable<json> {
                  auto table = text(args, "table");
                  auto rowId = text(args, "rowId");
                  co_await store->discardFailure(table, rowId);
                  co_return nullptr;
                }));
  router.expose(p + "syncNow", bridge::coHandler(ex, [store](const json&, const bridge::Caller&) -> asio::awaitable<json> {
                  co_await store->syncNow();
                  co_return nullptr;
                }));
  router.expose(p + "dismissResyncNotice", [store](const json&, const bridge::Caller&, bridge::Reply reply) {
    store->dismissResyncNotice();
    reply.resolve(nullptr);
  });
  router.expose(p + "refreshDeadLetters", [store](const json&, const bridge::Caller&, bridge::Reply reply) {
    store->refreshDeadLetters();
    reply.resolve(nullptr);
  });
  router.expose(p + "refreshUnsyncedCount", [store](const json&, const bridge::Caller&, bridge::Reply reply) {
    store->refreshUnsyncedCount();
    reply.resolve(nullptr);
  });
  // Rows and queued calls that have not reached the backend; null when they
  // cannot be counted (the sign-out confirmation).
  router.expose(p + "signOutUnsyncedCount", [service](const json&, const bridge::Caller&, bridge::Reply reply) {
    auto n = service->local().countUnsyncedChanges();
    reply.resolve(n ? json(*n) : json(nullptr));
  });
  router.expose(p + "getState", [store](const json&, const bridge::Caller&, bridge::Reply reply) {
    reply.resolve(store->snapshot());
  });
}

std::shared_ptr<SyncService> syncService() {
  std::lock_guard lock(g_mutex);
  return g_service;
}

std::shared_ptr<SyncStore> syncStore() {
  std::lock_guard lock(g_mutex);
  return g_store;
}

}  // namespace gym::sync
