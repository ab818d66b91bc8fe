// Fuzz target: what the page's transports hand the core. The text is read as
// an invocation envelope (as the window's message handler and the browser-mode
// server read it) and, when it is one, run through a router holding the SQL
// commands over a scratch database; the reply is serialised as the transports
// do. The same text is also read as a request target's query string and as
// plain JSON. Nothing may crash, whatever the text.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/envelope.hpp"
#include "bridge/router.hpp"
#include "db/local_data.hpp"
#include "db/sql_plugin.hpp"
#include "util/json.hpp"

namespace {

struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/gym-fuzz-bridge-XXXXXX";
    dir = ::mkdtemp(tmpl);
    plugin = std::make_shared<gym::db::SqlPlugin>(dir);
    plugin->addMigrations(gym::db::kLocalDatabaseUrl, gym::db::desktopMigrations());
    plugin->setStatementTimeLimit(std::chrono::milliseconds(200));
    plugin->load(gym::db::kLocalDatabaseUrl);
    gym::db::addSqlCommands(router, plugin);
    for (const char* id : {"plugin:sql|load", "plugin:sql|execute", "plugin:sql|select", "plugin:sql|close"})
      router.grant(id);
    caller.local = true;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<gym::db::SqlPlugin> plugin;
  gym::bridge::Router router;
  gym::bridge::Caller caller;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string error;
  if (auto envelope = gym::bridge::parseEnvelope(text, error)) {
    auto caller = scratch.caller;
    caller.headers = envelope->headers;
    caller.body = envelope->body;
    scratch.router.invoke(envelope->cmd, envelope->args, caller,
                          gym::bridge::Reply([](bool ok, gym::bridge::OrderedJson value) {
                            gym::bridge::OrderedJson body{{"ok", ok}};
                            body[ok ? "result" : "error"] = std::move(value);
                            (void)body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                          }));
    // A page that closed the local database gets it back for the next input.
    scratch.plugin->load(gym::db::kLocalDatabaseUrl);
  }

  (void)gym::bridge::queryParam(text, "token");
  auto j = gym::parseJsonOrDiscarded(text);
  if (!j.is_discarded()) (void)j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
