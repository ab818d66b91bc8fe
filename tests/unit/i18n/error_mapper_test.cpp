// The error-to-message mapper: known failures translated, short plain
// messages kept, technical ones hidden behind the generic text.
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"
#include "util/error.hpp"

namespace gym::i18n {
namespace {

// The translations these tests switch between languages.
I18n& i18n() {
  // Built on first use and then shared by all tests of this file, so a language change outlasts
  // the test that made it unless it is undone.
  static I18n instance;
  return instance;
}
// Looks the text up at the moment of the call, in whatever language the shared instance has then.
// The case tables call it while the language is en, so their expected texts are English.
std::string t(std::string_view key, const Json& values = Json::object()) { return i18n().t(key, values); }

// The English wording of this and the next constant is written out instead of looked up through t.
// A lookup would follow any change to the catalogue, while these fail when the text shown to the
// user changes.
const std::string kGeneric = "Something went wrong. Please try again.";
const std::string kNetwork = "Couldn't reach the server. Check your connection and try again.";

// Puts the shared instance into en before and after each test. The expected English texts depend
// on the first reset, and the second keeps a test that ends early from leaving another language
// behind.
class ErrorMapper : public ::testing::Test {
 protected:
  void SetUp() override { i18n().changeLanguage("en"); }
  void TearDown() override { i18n().changeLanguage("en"); }
};

// Repeats a whole character, however many bytes it takes, which lets the limit rows separate bytes
// from UTF-16 units. 160 times "é" is 320 bytes but 160 units and is still shown. 80 times "💪" is
// also 160 units, since each takes a surrogate pair, and one more "a" makes 161 and brings the
// generic text.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The rows fix the order of the mapper's checks as well as its texts. "APPOINTMENT_FULL" with
// state 23P01 gives the text for a full appointment, so the message is tried before the state.
// "fetch failed: connection refused" gives the network text, so known phrases win over the
// technical test. Moving a check in the mapper can therefore break rows that seem unrelated to it.
TEST_F(ErrorMapper, ErrorObjects) {
  // The long file path is there to push this message past the length limit.
  const std::string refusal = t("errors.localDatabaseDamaged",
                                {{"file", "/home/ana/.config/com.example.gym.desktop/brinvola-gym.db"}});
  // Guards the SessionRefused row: if the refusal fitted within the limit, that row would pass
  // even when the mapper applied the limit to it.
  ASSERT_GT(utf16Length(refusal), kMaxShownMessageUnits);
  // Every row is stored as an AppError, including those written as RefusalError, so whatever marks
  // a refusal has to be readable from the AppError itself.
  struct Case {
    AppError error;
    // The complete text, compared exactly. For the technical test the rows come in near pairs:
    // "Could not delete the row" is hidden but "The member was deleted" is kept, so only the whole
    // word counts. "update_plan refused" is kept and "Could not insert-row" hidden, so an
    // underscore continues a word and a hyphen ends it.
    std::string expected;
  } cases[] = {
      {AppError(ErrorKind::LocalDataNotReady, "local data not ready for this user"),
       "We couldn't prepare this device for your account. Please try again."},
      {AppError(ErrorKind::DuplicateFinanceCategoryName, "finance category name already used in this gym"),
       t("finances.category.nameTaken")},
      // a refused session's reason is already the user's text, however long
      {AppError(ErrorKind::SessionRefused, refusal), refusal},
      {AppError(ErrorKind::ServicePaymentRule, "service payment amount outside the practitioner rules", "", "amount"),
       t("services.payment.practitionerAmount")},
      {AppError(ErrorKind::ServicePaymentRule, "service payment date outside the practitioner rules", "", "date"),
       t("services.payment.practitionerDate")},
      {AppError(ErrorKind::ServicePaymentRule, "x", "", ""), t("services.payment.practitionerDate")},
      // service codes: trimmed message, then the exclusion-violation state
      {AppError(ErrorKind::Postgrest, "  SLOT_TAKEN \n", "SLOT_TAKEN"), t("services.errors.slotTaken")},
      {AppError(ErrorKind::Postgrest, "conflicting key value violates exclusion constraint", "23P01"),
       t("services.errors.slotTaken")},
      {AppError(ErrorKind::Postgrest, "APPOINTMENT_FULL", "23P01"), t("services.errors.appointmentFull")},
      {AppError(ErrorKind::Postgrest, "PACK_NOT_FOUND", "P0001"), t("services.errors.notFound")},
      {AppError(ErrorKind::Postgrest, "slot_taken", "P0001"), "slot_taken"},  // codes are upper case
      // refusals of the members, dues and invitation rules: the same table, by code or trimmed message
      {RefusalError("membership_not_pending"), t("clients.notPending")},
      {RefusalError("membership_not_allowed"), t("clients.notAllowed")},
      {RefusalError("dues_cycle_start_after_paid_through"), t("clients.dues.cycleStartAfterPaid")},
      {RefusalError("dues_plan_removal_syncing"), t("clients.dues.removalSyncing")},
      {RefusalError("dues_payment_sending"), t("clients.dues.paymentSending")},
      {RefusalError("dues_plan_payment_sending"), t("clients.dues.planPaymentSending")},
      {RefusalError("GYM_NOT_LOADED", "Invite accepted but the gym did not load"), t("gym.inviteLoadFailed")},
      {AppError(ErrorKind::Postgrest, "INVITE_NOT_FOUND", "P0002"), t("gym.inviteGone")},
      {AppError(ErrorKind::Postgrest, "membership_not_pending\n", "P0002"), t("clients.notPending")},
      {AppError(ErrorKind::Postgrest, "boom", "GYM_NOT_LOADED"), "boom"},  // only a refusal's code is looked up
      {RefusalError("dues_plan_paused"), t("clients.dues.planPaused")},
      {RefusalError("dues_plan_missing"), t("clients.dues.planMissing")},
      {RefusalError("dues_not_a_code"), "dues_not_a_code"},  // no text: the code itself
      // classes the page used to translate itself
      {AppError(ErrorKind::SlugTaken, "slug \"gym\" is already in use", "", "slug"), t("gym.slugTaken")},
      {AppError(ErrorKind::GymCreationOffline, "gym creation requires a connection"), t("gym.createNeedsConnection")},
      {AppError(ErrorKind::OwnershipTransferOffline, "ownership transfer requires a connection"),
       t("settings.transferOwnershipOffline")},
      {AppError(ErrorKind::TransferTargetNotEligible, "target must be an active staff member", "", "newOwnerProfileId"),
       t("settings.transferOwnershipIneligible")},
      {AppError(ErrorKind::OAuthExchange, "oauth code exchange timeout", "timeout"), t("auth.oauthExchangeTimedOut")},
      {AppError(ErrorKind::OAuthExchange, "oauth code exchange rejected", "rejected"), t("auth.oauthCodeRejected")},
      // a form error whose code is a text key shows that text
      {AppError(ErrorKind::InvalidValue, "enter your email", "auth.resetPasswordMissingEmail", "email"),
       t("auth.resetPasswordMissingEmail")},
      {AppError(ErrorKind::InvalidValue, "gym name is required", "", "name"), "gym name is required"},
      {AppError(ErrorKind::InvalidValue, "bad role", "no.such.key", "role"), "bad role"},
      {AppError(ErrorKind::Postgrest, "Bad value", "auth.resetPasswordMissingEmail"), "Bad value"},
      // sign-in and network texts, any capitals, before the technical test
      {AppError(ErrorKind::AuthApi, "Invalid Login Credentials", "400"), "Incorrect email or password."},
      {AppError(ErrorKind::TypeError, "TypeError: Failed to fetch"), kNetwork},
      {AppError(ErrorKind::Network, "fetch failed: connection refused (127.0.0.1:54321)"), kNetwork},
      {AppError(ErrorKind::AuthApi, "User already registered"), "An account with this email already exists."},
      {AppError(ErrorKind::AuthApi, "A user with this email address has already been registered"),
       "An account with this email already exists."},
      {AppError(ErrorKind::AuthApi, "Email not confirmed"), "Confirm your email address before signing in."},
      {AppError(ErrorKind::AuthApi, "For security purposes, you can only request this after 30 seconds."),
       "Too many attempts. Wait a moment and try again."},
      {AppError(ErrorKind::AuthApi, "Email rate limit exceeded"), "Too many attempts. Wait a moment and try again."},
      // validation keys
      {AppError(ErrorKind::InvalidValue, "services.validation.nameRequired"), "Enter a name."},
      {AppError(ErrorKind::Refusal, "services.validation.name_required"), "services.validation.name_required"},
      {AppError(ErrorKind::Refusal, "services.validation.name2"), "services.validation.name2"},
      {AppError(ErrorKind::Refusal, "services.validation."), "services.validation."},
      {AppError(ErrorKind::Refusal, " services.validation.nameRequired"), " services.validation.nameRequired"},
      // plain messages and the technical test
      {AppError(ErrorKind::Refusal, "Member limit reached."), "Member limit reached."},
      {AppError(ErrorKind::Refusal, ""), kGeneric},
      {AppError(ErrorKind::Refusal, "Could not delete the row"), kGeneric},
      {AppError(ErrorKind::Refusal, "The member was deleted"), "The member was deleted"},
      {AppError(ErrorKind::Refusal, "Your selection is empty"), "Your selection is empty"},
      {AppError(ErrorKind::Refusal, "update_plan refused"), "update_plan refused"},
      {AppError(ErrorKind::Refusal, "Could not insert-row"), kGeneric},
      {AppError(ErrorKind::Refusal, "SELECT * FROM gyms"), kGeneric},
      {AppError(ErrorKind::Refusal, "Updated 3 rows; Update pending"), kGeneric},
      {AppError(ErrorKind::Refusal, "Failed query: x"), kGeneric},
      {AppError(ErrorKind::Refusal, "Cannot read properties of undefined"), kGeneric},
      {AppError(ErrorKind::Refusal, "null is not an object"), kGeneric},
      {AppError(ErrorKind::Refusal, "SQLITE_BUSY: database is locked"), kGeneric},
      {AppError(ErrorKind::Refusal, "localDb: no such table"), kGeneric},
      {AppError(ErrorKind::Refusal, "PGRST116: no rows"), kGeneric},
      {AppError(ErrorKind::Refusal, "new row breaks Row-Level Security policy"), kGeneric},
      {AppError(ErrorKind::Refusal, "value violates check constraint"), kGeneric},
      {AppError(ErrorKind::Refusal, "Edge Function returned a non-2xx status code"), kGeneric},
      // the length limit counts UTF-16 code units
      {AppError(ErrorKind::Refusal, repeat("a", 160)), repeat("a", 160)},
      {AppError(ErrorKind::Refusal, repeat("a", 161)), kGeneric},
      {AppError(ErrorKind::Refusal, repeat("é", 160)), repeat("é", 160)},
      {AppError(ErrorKind::Refusal, repeat("💪", 80)), repeat("💪", 80)},
      {AppError(ErrorKind::Refusal, repeat("💪", 80) + "a"), kGeneric},
  };
  // Each error goes through both overloads, once directly and once as an exception_ptr, the form a
  // catch-all handler would have. Both have to give the same text.
  for (const auto& c : cases) {
    EXPECT_EQ(toUserMessage(i18n(), c.error), c.expected) << c.error.name() << ": " << c.error.what();
    EXPECT_EQ(toUserMessage(i18n(), std::make_exception_ptr(c.error)), c.expected) << c.error.what();
  }
}

// Covers values that are not AppError objects. A string is treated like a message, so a short
// plain one is shown and "delete failed" is hidden. A record is held to a stricter rule: "Member
// limit reached." is shown for an AppError above, yet gives the generic text here.
TEST_F(ErrorMapper, PlainValues) {
  struct Case {
    // An object row may have a message that is not a text: with 7 as its message and 23P01 as its
    // code, the code still decides. The array row contains a known network phrase but is neither a
    // string nor a record, so it gives the generic text.
    Json value;
    std::string expected;
  } cases[] = {
      {Json(), kGeneric},
      {Json(""), kGeneric},
      {Json(42), kGeneric},
      {Json("Short and plain"), "Short and plain"},
      {Json("services.validation.nameRequired"), t("services.validation.nameRequired")},
      {Json("delete failed"), kGeneric},
      // a record is not an error object: only a service code or a sign-in text shows
      {Json{{"message", "Member limit reached."}}, kGeneric},
      {Json{{"message", "invalid login credentials"}, {"code", "400"}}, "Incorrect email or password."},
      {Json{{"message", " NOT_ALLOWED "}}, t("services.errors.notAllowed")},
      {Json{{"message", "overlap"}, {"code", "23P01"}}, t("services.errors.slotTaken")},
      {Json{{"message", "dues_plan_removal_syncing"}}, t("clients.dues.removalSyncing")},
      {Json{{"message", "x"}, {"code", "GYM_NOT_LOADED"}}, kGeneric},
      {Json{{"message", 7}, {"code", "23P01"}}, t("services.errors.slotTaken")},
      {Json{{"code", "23505"}}, kGeneric},
      {Json::array({"failed to fetch"}), kGeneric},
  };
  // dump prints the row's value as JSON, since the rows have no names to tell them apart in a
  // failure.
  for (const auto& c : cases) EXPECT_EQ(toUserMessage(i18n(), c.value), c.expected) << c.value.dump();
}

// An empty exception_ptr holds nothing to rethrow and a thrown int carries no message, so both end
// in the generic text. A standard exception is judged by its what() text, like any plain message.
TEST_F(ErrorMapper, OtherThrownValues) {
  EXPECT_EQ(toUserMessage(i18n(), std::exception_ptr()), kGeneric);
  EXPECT_EQ(toUserMessage(i18n(), std::make_exception_ptr(42)), kGeneric);
  EXPECT_EQ(toUserMessage(i18n(), std::make_exception_ptr(std::runtime_error("Plain failure"))), "Plain failure");
}

// authErrorKey returns the catalogue key and not the text, so the result does not depend on the
// current language. A message without a known phrase gives "errors.generic"; it is not passed
// through as toUserMessage does with short plain ones.
TEST_F(ErrorMapper, AuthErrorKey) {
  struct Case {
    Json value;
    // "Too Many Requests" and "NetworkError when attempting" show that the phrases are found in
    // any capitals and inside longer messages.
    const char* key;
  } cases[] = {
      {Json(), "errors.generic"},
      {Json("Network request failed"), "errors.network"},
      {Json("NetworkError when attempting to fetch resource."), "errors.network"},
      {Json{{"message", "Too Many Requests"}}, "errors.rateLimit"},
      {Json{{"message", 5}}, "errors.generic"},
      {Json("duplicate key"), "errors.generic"},
  };
  for (const auto& c : cases) EXPECT_EQ(authErrorKey(c.value), c.key) << c.value.dump();
  // The overload for AppError has to agree with the one for Json values.
  EXPECT_EQ(authErrorKey(AppError(ErrorKind::Network, "fetch failed: timeout")), "errors.network");
}

// refusalCode gives the code behind an error, or nullopt when the table has none. The message is
// trimmed first, so "\tCANCEL_TOO_LATE " is recognised. State 23P01 becomes SLOT_TAKEN, while
// 23505 stands for no refusal. A RefusalError whose code is not in the table also gives nullopt,
// although toUserMessage shows that code as its text.
TEST_F(ErrorMapper, RefusalCodes) {
  // Pins the size of the table, so a code that is added or dropped has to be acknowledged here.
  EXPECT_EQ(refusalKeys().size(), 33u);
  EXPECT_EQ(refusalCode(Json("SLOT_TAKEN")), std::nullopt);  // a text is not an object
  EXPECT_EQ(refusalCode(Json{{"message", "\tCANCEL_TOO_LATE "}}), "CANCEL_TOO_LATE");
  EXPECT_EQ(refusalCode(AppError(ErrorKind::Postgrest, "nope", "23P01")), "SLOT_TAKEN");
  EXPECT_EQ(refusalCode(AppError(ErrorKind::Postgrest, "nope", "23505")), std::nullopt);
  EXPECT_EQ(refusalCode(RefusalError("GYM_NOT_LOADED", "Invite accepted but the gym did not load")), "GYM_NOT_LOADED");
  EXPECT_EQ(refusalCode(RefusalError("dues_plan_paused")), "dues_plan_paused");
  EXPECT_EQ(refusalCode(RefusalError("dues_not_a_code")), std::nullopt);
}

// Every key the mapper can return has a text in every language.
TEST_F(ErrorMapper, ItsKeysExistInEveryLanguage) {
  // Keys named one by one here must be extended by hand when the mapper learns to return another.
  // Those in refusalKeys are appended as a whole below, so a new code there is covered without a
  // change.
  std::vector<std::string> keys = {"errors.generic",
                                   "errors.deviceNotReady",
                                   "errors.network",
                                   "errors.invalidCredentials",
                                   "errors.alreadyRegistered",
                                   "errors.emailNotConfirmed",
                                   "errors.rateLimit",
                                   "finances.category.nameTaken",
                                   "services.payment.practitionerAmount",
                                   "services.payment.practitionerDate",
                                   "gym.slugTaken",
                                   "gym.createNeedsConnection",
                                   "auth.oauthExchangeTimedOut",
                                   "auth.oauthCodeRejected",
                                   "settings.transferOwnershipOffline",
                                   "settings.transferOwnershipIneligible"};
  for (const auto& [code, key] : refusalKeys()) keys.push_back(key);
  // 16 listed keys and 33 from the table are looked up in three languages, 147 lookups in all.
  // EXPECT lets the loop go on, so each missing text is named.
  for (const char* lang : {"en", "es", "it"}) {
    for (const auto& key : keys) EXPECT_NE(Catalogue::embedded().leaf(lang, key), nullptr) << lang << " " << key;
  }
}

// Changes the language of one instance between calls and expects each message in the new one, so
// the mapper must not keep a text it looked up earlier. TearDown returns the instance to en.
TEST_F(ErrorMapper, UsesTheLanguageCurrentAtTheCall) {
  i18n().changeLanguage("es");
  EXPECT_EQ(toUserMessage(i18n(), AppError(ErrorKind::LocalDataNotReady, "x")),
            "No pudimos preparar este dispositivo para tu cuenta. Intentá de nuevo.");
  EXPECT_EQ(toUserMessage(i18n(), Json()), "Algo salió mal. Intentá de nuevo.");
  i18n().changeLanguage("it");
  EXPECT_EQ(toUserMessage(i18n(), AppError(ErrorKind::Network, "fetch failed")),
            "Impossibile raggiungere il server. Controlla la connessione e riprova.");
  // The catalogue has no "pt" file, and the text expected in that case is the English one.
  i18n().changeLanguage("pt");
  EXPECT_EQ(toUserMessage(i18n(), Json()), kGeneric);
}

// The user sees a translated or generic text, so the log is the place where the original error can
// still be read. The returned messages are ignored here; only the captured log counts.
TEST_F(ErrorMapper, LogsTheOriginalOnEveryCall) {
  std::ostringstream out;
  // The default logger belongs to the whole process, so the present one is kept to be put back
  // afterwards.
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  spdlog::set_default_logger(logger);
  toUserMessage(i18n(), AppError(ErrorKind::LocalDataNotReady, "local data not ready for this user"));
  toUserMessage(i18n(), Json());
  // Put back before the checks, and before out is destroyed: the sink writes to that local stream
  // by reference, so the capturing logger must not stay the default once the test has returned.
  spdlog::set_default_logger(previous);
  const std::string log = out.str();
  // The entry holds the error's name, a colon and its untranslated message. The name ends in
  // "Error", unlike the enumerator LocalDataNotReady.
  EXPECT_NE(log.find("[errors] original error: LocalDataNotReadyError: local data not ready for this user"),
            std::string::npos)
      << log;
  // A null value is logged as "undefined". The leading "[error]" is the level as spdlog's default
  // pattern prints it just before the message, so this line also checks the level.
  EXPECT_NE(log.find("[error] [errors] original error: undefined"), std::string::npos) << log;
}

}  // namespace
}  // namespace gym::i18n
