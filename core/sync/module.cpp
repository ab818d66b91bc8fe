/*
 * Registers the page's sync commands on the router, each under one shared prefix. Commands whose
 * store call is a coroutine go through coHandler on the given executor and answer with co_return;
 * the rest do their work inside the call and answer through reply before returning. Only the
 * sign-out count asks the service; the others go to the store.
 */
#include "sync/module.hpp"

#include "bridge/async.hpp"
#include "bridge/commands.hpp"
#include "bridge/router.hpp"
#include "sync/service.hpp"
#include "sync/store.hpp"
#include "sync/tables.hpp"

namespace gym::sync {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
std::string text(const json& args, const char* key) { return bridge::Args(args).text(key); }
}  // namespace

// Each handler captures its own shared_ptr, so the store and service live as long as the router
// keeps the handlers.
void exposeSyncStore(bridge::Router& router, asio::any_io_executor ex, std::shared_ptr<SyncService> service,
                     std::shared_ptr<SyncStore> store) {
  const std::string p = "plugin:syncStore|";
  router.expose(p + "retryFailures",
                bridge::coHandler(ex, [store](const json&, const bridge::Caller&) -> asio::awaitable<json> {
                  co_await store->retryFailures();
                  co_return nullptr;
                }));
  router.expose(p + "discardFailure",
                bridge::coHandler(ex, [store](const json& args, const bridge::Caller&) -> asio::awaitable<json> {
                  // Both texts are copied into the coroutine's own frame, so they stay valid while
                  // discardFailure is suspended, whatever becomes of args.
                  auto table = text(args, "table");
                  auto rowId = text(args, "rowId");
                  co_await store->discardFailure(table, rowId);
                  co_return nullptr;
                }));
  router.expose(p + "syncNow",
                bridge::coHandler(ex, [store](const json&, const bridge::Caller&) -> asio::awaitable<json> {
                  co_return co_await store->syncNow();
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
    auto n = service->countSignOutChanges();
    // Tests whether a count exists, not its value: a count of 0 resolves to 0, and only a failed
    // count to null.
    reply.resolve(n ? json(*n) : json(nullptr));
  });
  router.expose(p + "getState",
                [store](const json&, const bridge::Caller&, bridge::Reply reply) { reply.resolve(store->snapshot()); });
}

}  // namespace gym::sync
