/*
 * Runs auth and gym stores against a scripted backend on one io_context, so a test decides what is
 * answered and when. SetUp builds the database, client and registry; makeGym and makeAuth then
 * create stores that point into the fixture, so the fixture has to outlive them. A client request
 * reaches ScriptTransport, which records it, waits while it is held and passes it to the handler.
 * A test seeds state, awaits a store call with runAwait, and reads the effects from the recorded
 * requests, resets and table counts.
 */
#pragma once
// Fixture of the account store tests: a real local database with the owner
// guard, a backend client over a scripted transport (requests can be held
// until released), a recording sync port and a reset registry.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "db/bootstrap.hpp"
#include "db/migrations.hpp"
#include "db/owner.hpp"
#include "db/sql_plugin.hpp"
#include "stores/auth_store.hpp"
#include "stores/gym_store.hpp"
#include "support/fake_sync_port.hpp"
#include "support/temp_dir.hpp"
#include "unit/backend/support.hpp"

namespace gym::stores::test {

namespace asio = boost::asio;
using backend::HttpRequest;
using backend::HttpResponse;
using backend::test::runAwait;

inline HttpResponse reply(int status, const Json& body) {
  return backend::test::FakeTransport::json(status, body.dump());
}

// Answers every request with `handler`; a request whose URL contains a held
// needle waits until release(needle).
class ScriptTransport : public backend::HttpTransport {
 public:
  std::function<HttpResponse(const HttpRequest&)> handler;
  std::vector<HttpRequest> requests;

  // The gate is a timer that never expires by itself, so a request waiting on it continues when
  // release cancels the timer.
  void hold(asio::io_context& io, const std::string& needle) {
    holds_[needle] = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  }
  void release(const std::string& needle) {
    auto it = holds_.find(needle);
    if (it == holds_.end()) return;
    it->second->cancel();
    holds_.erase(it);
  }

  asio::awaitable<HttpResponse> send(HttpRequest request) override {
    // Recorded before any wait, so a test can see a held request in the log before releasing it.
    requests.push_back(request);
    // The pair is copied, not referenced: release erases the map entry while this coroutine is
    // suspended, and the copy keeps the timer alive. The break after the wait is needed too, as
    // the loop's iterator may no longer be valid.
    for (auto [needle, gate] : holds_)
      if (request.url.find(needle) != std::string::npos) {
        // Cancelling ends the wait with an error; redirect_error stores it in ec instead of
        // throwing it into the request.
        boost::system::error_code ec;
        co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
    co_return handler ? handler(request) : reply(500, Json{{"message", "unscripted"}});
  }

  std::size_t count(const std::string& method, const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& r : requests) n += r.method == method && r.url.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::map<std::string, std::shared_ptr<asio::steady_timer>> holds_;
};

using FakeSync = gym::test::FakeSyncPort;

// Emits six bits at a time and adds no padding. For "M" (77), bits becomes 2, 77 >> 2 gives index
// 19, "T"; the two bits left over are shifted up to index 16, "Q", so the result is "TQ".
inline std::string base64url(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(t[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(t[((val << 8) >> (bits + 8)) & 0x3F]);
  return out;
}

// The token's third part is a fixed text, not a signature. The same expiry goes into the token and
// into expires_at, so both agree.
inline Json sessionFor(const std::string& userId, const std::string& email) {
  const long long exp = 4102444800;  // 2100
  std::string token = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      base64url(Json{{"sub", userId}, {"exp", exp}, {"role", "authenticated"}}.dump()) + ".sig";
  return Json{{"access_token", token},  {"refresh_token", "refresh-" + userId},
              {"token_type", "bearer"}, {"expires_in", 3600},
              {"expires_at", exp},      {"user", {{"id", userId}, {"email", email}}}};
}

inline const std::string kUserA = "aaaaaaaa-0000-4000-8000-000000000001";
inline const std::string kUserB = "bbbbbbbb-0000-4000-8000-000000000002";

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto plugin = std::make_shared<db::SqlPlugin>(dir.path());
    plugin->addMigrations(db::kLocalDatabaseUrl, db::desktopMigrations());
    provider = std::make_shared<db::DatabaseProvider>(plugin);
    bootstrap = std::make_unique<db::Bootstrap>(provider);
    guard = std::make_unique<db::OwnerGuard>(io.get_executor(), provider);
    http = std::make_shared<ScriptTransport>();
    storage = std::make_shared<backend::MemorySessionStorage>();
    backend::ClientOptions co;
    co.url = "http://backend.test";
    co.anonKey = "anon";
    co.transport = http;
    co.storage = storage;
    co.autoRefreshToken = false;
    client = backend::BackendClient::create(io.get_executor(), co);
    sync = std::make_shared<FakeSync>(io);
    // gymStore is left out because makeGym registers the reset of a real store under that name;
    // the others just record that they were called.
    for (const auto& name : kDomainResetOrder)
      if (name != "gymStore") registry.add(name, [this, name] { resets.push_back(name); });
    registry.add(kInboxStore, [this] { resets.push_back(kInboxStore); });
    registry.setInboxWipe([this] { ++inboxWipes; });
  }

  db::Database& db() { return provider->getDatabase(); }

  std::shared_ptr<GymStore> makeGym() {
    GymStoreOptions o;
    o.executor = io.get_executor();
    o.client = [this] { return client; };
    o.database = [this]() -> db::Database& { return db(); };
    o.sync = sync.get();
    o.i18n = &i18n;
    o.nowMs = [] { return 1700000000000; };
    auto g = GymStore::create(std::move(o));
    // A weak pointer keeps the registry from prolonging the store's life. The name is recorded
    // even when the store is already gone.
    registry.add("gymStore", [this, weak = std::weak_ptr<GymStore>(g)] {
      resets.push_back("gymStore");
      if (auto s = weak.lock()) s->reset();
    });
    return g;
  }

  std::shared_ptr<AuthStore> makeAuth(
      std::function<asio::awaitable<db::LocalOwnerOutcome>(std::string, bool)> owner = {}) {
    AuthStoreOptions o;
    o.executor = io.get_executor();
    o.client = [this] { return client; };
    o.initializeDatabase = [this] { return bootstrap->initializeDatabase(); };
    o.ensureLocalDataOwner = owner ? owner : [this](std::string id, bool interactive) {
      return guard->ensureLocalDataOwner(id, interactive);
    };
    o.wipeLocalData = [this] { guard->wipeLocalData(); };
    o.sync = sync.get();
    o.i18n = &i18n;
    o.registry = &registry;
    // Kept short so that a flush that hangs delays a test by about 50 ms.
    o.signOutFlush = std::chrono::milliseconds(50);
    o.nowMs = [] { return 1700000000000; };
    o.notice = [this](const Json& n) { notices.push_back(n); };
    return AuthStore::create(std::move(o));
  }

  void storeSession(const std::string& userId) {
    // The key is derived from the same URL as the client's, or the client would not find the
    // session. Call this before the store is initialized.
    storage->save(backend::defaultStorageKey("http://backend.test"),
                  sessionFor(userId, userId + "@example.test").dump());
  }

  // Runs ready work (no timers).
  void settle() {
    for (int i = 0; i < 20; ++i) backend::test::drain(io);
  }

  std::int64_t count(const std::string& table) {
    return db().select("SELECT COUNT(*) AS n FROM " + table)[0]["n"].get<std::int64_t>();
  }

  // Declared first and so destroyed last: the members using the database are gone before the
  // directory is.
  gym::test::TempDir dir;
  asio::io_context io;
  std::shared_ptr<db::DatabaseProvider> provider;
  std::unique_ptr<db::Bootstrap> bootstrap;
  std::unique_ptr<db::OwnerGuard> guard;
  std::shared_ptr<ScriptTransport> http;
  std::shared_ptr<backend::MemorySessionStorage> storage;
  std::shared_ptr<backend::BackendClient> client;
  std::shared_ptr<FakeSync> sync;
  i18n::I18n i18n;
  DomainStoreRegistry registry;
  std::vector<std::string> resets;
  int inboxWipes = 0;
  std::vector<Json> notices;
};

}  // namespace gym::stores::test
