// The page's side of the translations: the catalogue command, the language
// state event, and the user message on every rejected command.
#include <gtest/gtest.h>

#include "bridge/events.hpp"
#include "bridge/router.hpp"
#include "i18n/module.hpp"
#include "util/error.hpp"

namespace gym::i18n {
namespace {

struct Answer {
  bool ok = false;
  Json value;
};

Answer invoke(bridge::Router& router, const std::string& id, const Json& args = Json::object()) {
  Answer answer;
  bridge::Caller caller;
  caller.local = true;
  router.invoke(id, args, caller, bridge::Reply([&](bool ok, Json v) { answer = {ok, std::move(v)}; }));
  return answer;
}

class I18nModule : public ::testing::Test {
 protected:
  I18n i18n;
  bridge::Router router;
  bridge::EventHub events;
};

TEST_F(I18nModule, CatalogueCommandAndLanguageState) {
  registerModule(router, events, i18n, [] { return std::optional<std::string>("es"); });
  EXPECT_EQ(events.currentState(kStateEvent), (Json{{"language", "es"}}));

  Answer a = invoke(router, kCatalogueCommand);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["language"], "es");
  EXPECT_EQ(a.value["table"]["common"]["save"], "Guardar");
  EXPECT_EQ(a.value["fallback"]["common"]["save"], "Save");

  i18n.changeLanguage("it");
  EXPECT_EQ(events.currentState(kStateEvent), (Json{{"language", "it"}}));
  EXPECT_EQ(invoke(router, kCatalogueCommand).value["table"]["common"]["save"], "Salva");

  i18n.changeLanguage("pt");  // no table of its own: the view falls back to English
  a = invoke(router, kCatalogueCommand);
  EXPECT_EQ(a.value["language"], "pt");
  EXPECT_EQ(a.value["table"], Json::object());
}

TEST_F(I18nModule, RejectionsCarryTheUserMessage) {
  registerModule(router, events, i18n, [] { return std::optional<std::string>("en"); });
  router.expose("plugin:test|fail", [](const Json& args, const bridge::Caller&, bridge::Reply) {
    if (args.value("kind", "") == "network") throw AppError("NetworkError", "fetch failed: connection refused");
    if (args.value("kind", "") == "sql") throw std::runtime_error("SQLITE_CONSTRAINT: UNIQUE failed");
    throw AppError("SlugTakenError", "That slug is taken", "23505", "slug");
  });

  Answer a = invoke(router, "plugin:test|fail");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value, (Json{{"name", "SlugTakenError"},
                           {"code", "23505"},
                           {"message", "That slug is taken"},
                           {"field", "slug"},
                           {"userMessage", "That slug is taken"}}));

  i18n.changeLanguage("es");
  a = invoke(router, "plugin:test|fail", Json{{"kind", "network"}});
  EXPECT_EQ(a.value["name"], "NetworkError");
  EXPECT_EQ(a.value["userMessage"], "No pudimos conectar con el servidor. Revisá tu conexión e intentá de nuevo.");

  a = invoke(router, "plugin:test|fail", Json{{"kind", "sql"}});
  EXPECT_EQ(a.value["name"], "Error");
  EXPECT_EQ(a.value["message"], "SQLITE_CONSTRAINT: UNIQUE failed");
  EXPECT_EQ(a.value["userMessage"], "Algo salió mal. Intentá de nuevo.");
}

}  // namespace
}  // namespace gym::i18n
