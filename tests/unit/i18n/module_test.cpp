// The page's side of the translations: the catalogue command, the language
// state event, and the user message on every rejected command.
#include <gtest/gtest.h>

#include "bridge/events.hpp"
#include "bridge/router.hpp"
#include "i18n/module.hpp"
#include "util/error.hpp"

namespace gym::i18n {
namespace {

// The defaults matter: a command that does not reply reads as a rejection with a null value, so a
// check on ok catches it.
struct Answer {
  bool ok = false;
  Json value;
};

// Runs a command as a local caller and returns what it replied. The reply writes into a local
// variable by reference, so this helper suits handlers that answer before router.invoke returns; a
// later reply would find that variable gone.
Answer invoke(bridge::Router& router, const std::string& id, const Json& args = Json::object()) {
  Answer answer;
  bridge::Caller caller;
  caller.local = true;
  router.invoke(id, args, caller, bridge::Reply([&](bool ok, Json v) { answer = {ok, std::move(v)}; }));
  return answer;
}

// gtest builds a new fixture for each test, so neither the language nor the exposed commands carry
// over. i18n is declared first and therefore destroyed last, after the router and the event hub
// that are registered together with it.
class I18nModule : public ::testing::Test {
 protected:
  I18n i18n;
  bridge::Router router;
  bridge::EventHub events;
};

TEST_F(I18nModule, CatalogueCommandAndLanguageState) {
  registerModule(router, events, i18n, [] { return std::optional<std::string>("es"); });
  // The state is already there after registration, before any language change, so a page that asks
  // early gets an answer.
  EXPECT_EQ(events.currentState(kStateEvent), (Json{{"language", "es"}}));

  Answer a = invoke(router, kCatalogueCommand);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["language"], "es");
  EXPECT_EQ(a.value["table"]["common"]["save"], "Guardar");
  // The fallback table holds the English texts next to the Spanish ones, which lets the view
  // resolve a missing key by itself.
  EXPECT_EQ(a.value["fallback"]["common"]["save"], "Save");

  i18n.changeLanguage("it");
  // No command ran since the change: changeLanguage alone brings the published state up to date.
  EXPECT_EQ(events.currentState(kStateEvent), (Json{{"language", "it"}}));
  EXPECT_EQ(invoke(router, kCatalogueCommand).value["table"]["common"]["save"], "Salva");

  i18n.changeLanguage("pt");  // no table of its own: the view falls back to English
  a = invoke(router, kCatalogueCommand);
  EXPECT_EQ(a.value["language"], "pt");
  EXPECT_EQ(a.value["table"], Json::object());
}

TEST_F(I18nModule, TheViewLanguageDecidesOnlyWhileNothingIsStored) {
  std::optional<std::string> stored;
  // The reader captures the variable by reference, so the assignment further down acts as a newly
  // stored choice without a second registration.
  registerModule(router, events, i18n, [&stored] { return stored; });
  // With nothing stored, the start language comes from the machine running the test, so it is read
  // here and not written as a literal.
  const std::string system = i18n.language();

  // Languages the catalogue lacks are passed over; none at all changes nothing.
  EXPECT_EQ(invoke(router, kCatalogueCommand, {{"viewLanguages", Json::array({"de-DE", "fr"})}}).value["language"],
            system);
  // The first language the catalogue has wins, in the order of the list: "de-DE" is passed over,
  // "es-AR" is taken as "es", and "it" is not reached.
  Answer a = invoke(router, kCatalogueCommand, {{"viewLanguages", Json::array({"de-DE", "es-AR", "it"})}});
  EXPECT_EQ(a.value["language"], "es");
  EXPECT_EQ(a.value["table"]["common"]["save"], "Guardar");
  // The view's choice is a real language change, so it shows in the published state and not just
  // in the reply.
  EXPECT_EQ(events.currentState(kStateEvent), (Json{{"language", "es"}}));

  // Once the user chose a language, a later page start keeps it.
  stored = "it";
  i18n.changeLanguage("it");
  EXPECT_EQ(invoke(router, kCatalogueCommand, {{"viewLanguages", Json::array({"en-US"})}}).value["language"], "it");
  // Malformed lists are ignored.
  EXPECT_EQ(invoke(router, kCatalogueCommand, {{"viewLanguages", "en"}}).value["language"], "it");
  EXPECT_EQ(invoke(router, kCatalogueCommand, {{"viewLanguages", Json::array({1, nullptr})}}).value["language"], "it");
}

TEST_F(I18nModule, RejectionsCarryTheUserMessage) {
  registerModule(router, events, i18n, [] { return std::optional<std::string>("en"); });
  // The handler throws and leaves its reply unused, so the rejection is made by the code around
  // it. Without a "kind" argument the call falls through to the slug error.
  router.expose("plugin:test|fail", [](const Json& args, const bridge::Caller&, bridge::Reply) {
    if (args.value("kind", "") == "network") throw AppError(ErrorKind::Network, "fetch failed: connection refused");
    if (args.value("kind", "") == "sql") throw std::runtime_error("SQLITE_CONSTRAINT: UNIQUE failed");
    // The arguments after the kind are message, code and field; the expected object below shows
    // where each one arrives.
    throw AppError(ErrorKind::SlugTaken, "That slug is taken", "23505", "slug");
  });

  Answer a = invoke(router, "plugin:test|fail");
  ASSERT_FALSE(a.ok);
  // The whole object is compared, so an added or missing member fails as well as a changed one.
  EXPECT_EQ(a.value, (Json{{"name", "SlugTakenError"},
                           {"code", "23505"},
                           {"message", "That slug is taken"},
                           {"field", "slug"},
                           {"userMessage", "That URL slug is already in use. Please choose another."}}));

  // The command is not exposed again after this change: the user message is made in the language
  // current when the call is rejected.
  i18n.changeLanguage("es");
  a = invoke(router, "plugin:test|fail", Json{{"kind", "network"}});
  EXPECT_EQ(a.value["name"], "NetworkError");
  EXPECT_EQ(a.value["userMessage"], "No pudimos conectar con el servidor. Revisá tu conexión e intentá de nuevo.");

  // An exception that is not an AppError is sent under the plain name "Error". Its raw text stays
  // in "message", while the user message is the generic one.
  a = invoke(router, "plugin:test|fail", Json{{"kind", "sql"}});
  EXPECT_EQ(a.value["name"], "Error");
  EXPECT_EQ(a.value["message"], "SQLITE_CONSTRAINT: UNIQUE failed");
  EXPECT_EQ(a.value["userMessage"], "Algo salió mal. Intentá de nuevo.");
}

// The page and its tests know failures by these names: a kind keeps its name.
TEST_F(I18nModule, EveryKindKeepsItsWireName) {
  // The first seven kinds share the plain name "Error"; the rest have a name of their own. A new
  // kind needs a row here, since the loop checks the kinds listed.
  const std::vector<std::pair<ErrorKind, std::string>> names = {
      {ErrorKind::InvalidValue, "Error"},
      {ErrorKind::Refusal, "Error"},
      {ErrorKind::NotAuthenticated, "Error"},
      {ErrorKind::Unavailable, "Error"},
      {ErrorKind::NotFound, "Error"},
      {ErrorKind::BadData, "Error"},
      {ErrorKind::Sync, "Error"},
      {ErrorKind::TypeError, "TypeError"},
      {ErrorKind::RangeError, "RangeError"},
      {ErrorKind::Sql, "SqlError"},
      {ErrorKind::Query, "QueryError"},
      {ErrorKind::Migration, "MigrationError"},
      {ErrorKind::SchemaDrift, "SchemaDriftError"},
      {ErrorKind::LocalDataNotReady, "LocalDataNotReadyError"},
      {ErrorKind::LocalDatabaseDamaged, "LocalDatabaseDamagedError"},
      {ErrorKind::SessionRefused, "SessionRefusedError"},
      {ErrorKind::Network, "NetworkError"},
      {ErrorKind::AuthApi, "AuthApiError"},
      {ErrorKind::AuthRetryableFetch, "AuthRetryableFetchError"},
      {ErrorKind::AuthSessionMissing, "AuthSessionMissingError"},
      {ErrorKind::AuthInvalidTokenResponse, "AuthInvalidTokenResponseError"},
      {ErrorKind::AuthPKCECodeVerifierMissing, "AuthPKCECodeVerifierMissingError"},
      {ErrorKind::AuthUnknown, "AuthUnknownError"},
      {ErrorKind::AuthWeakPassword, "AuthWeakPasswordError"},
      {ErrorKind::AuthRefreshDiscarded, "AuthRefreshDiscardedError"},
      {ErrorKind::Postgrest, "PostgrestError"},
      {ErrorKind::StorageApi, "StorageApiError"},
      {ErrorKind::FunctionsHttp, "FunctionsHttpError"},
      {ErrorKind::FunctionsRelay, "FunctionsRelayError"},
      {ErrorKind::Input, "InputError"},
      {ErrorKind::ClassForm, "ClassFormError"},
      {ErrorKind::DuplicateFinanceCategoryName, "DuplicateFinanceCategoryNameError"},
      {ErrorKind::SlugTaken, "SlugTakenError"},
      {ErrorKind::GymCreationOffline, "GymCreationOfflineError"},
      {ErrorKind::OwnershipTransferOffline, "OwnershipTransferOfflineError"},
      {ErrorKind::TransferTargetNotEligible, "TransferTargetNotEligibleError"},
      {ErrorKind::OAuthExchange, "OAuthExchangeError"},
      {ErrorKind::ServicePaymentRule, "ServicePaymentRuleError"},
  };
  for (const auto& [kind, name] : names)
    EXPECT_EQ(encodeErrorForView(i18n, std::make_exception_ptr(AppError(kind, "x")))["name"], name) << name;

  // A refusal names its code; the page reads only the user message.
  const Json refused = encodeErrorForView(i18n, std::make_exception_ptr(RefusalError("membership_not_pending")));
  // The code doubles as the message. The user text is compared with the catalogue entry and not a
  // literal, because this test sets no language and the machine's own one applies.
  EXPECT_EQ(refused, (Json{{"name", "Error"},
                           {"code", "membership_not_pending"},
                           {"message", "membership_not_pending"},
                           {"field", ""},
                           {"userMessage", i18n.t("clients.notPending")}}));
}

}  // namespace
}  // namespace gym::i18n
