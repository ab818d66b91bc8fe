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
  static I18n instance;
  return instance;
}
std::string t(std::string_view key, const Json& values = Json::object()) { return i18n().t(key, values); }

const std::string kGeneric = "Something went wrong. Please try again.";
const std::string kNetwork = "Couldn't reach the server. Check your connection and try again.";

class ErrorMapper : public ::testing::Test {
 protected:
  void SetUp() override { i18n().changeLanguage("en"); }
  void TearDown() override { i18n().changeLanguage("en"); }
};

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(ErrorMapper, ErrorObjects) {
  const std::string refusal =
      t("errors.localDatabaseDamaged", {{"file", "/home/ana/.config/com.example.gym.desktop/brinvola-gym.db"}});
  ASSERT_GT(utf16Length(refusal), kMaxShownMessageUnits);
  struct Case {
    AppError error;
    std::string expected;
  } cases[] = {
      {AppError("LocalDataNotReadyError", "local data not ready for this user"),
       "We couldn't prepare this device for your account. Please try again."},
      {AppError("DuplicateFinanceCategoryNameError", "finance category name already used in this gym"),
       t("finances.category.nameTaken")},
      // a refused session's reason is already the user's text, however long
      {AppError("SessionRefusedError", refusal), refusal},
      {AppError("ServicePaymentRuleError", "service payment amount outside the practitioner rules", "", "amount"),
       t("services.payment.practitionerAmount")},
      {AppError("ServicePaymentRuleError", "service payment date outside the practitioner rules", "", "date"),
       t("services.payment.practitionerDate")},
      {AppError("ServicePaymentRuleError", "x", "", ""), t("services.payment.practitionerDate")},
      // service codes: trimmed message, then the exclusion-violation state
      {AppError("ServiceError", "  SLOT_TAKEN \n", "SLOT_TAKEN"), t("services.errors.slotTaken")},
      {AppError("PostgrestError", "conflicting key value violates exclusion constraint", "23P01"),
       t("services.errors.slotTaken")},
      {AppError("PostgrestError", "APPOINTMENT_FULL", "23P01"), t("services.errors.appointmentFull")},
      {AppError("PostgrestError", "PACK_NOT_FOUND", "P0001"), t("services.errors.notFound")},
      {AppError("PostgrestError", "slot_taken", "P0001"), "slot_taken"},  // codes are upper case
      // sign-in and network texts, any capitals, before the technical test
      {AppError("AuthApiError", "Invalid Login Credentials", "400"), "Incorrect email or password."},
      {AppError("TypeError", "TypeError: Failed to fetch"), kNetwork},
      {AppError("NetworkError", "fetch failed: connection refused (127.0.0.1:54321)"), kNetwork},
      {AppError("AuthApiError", "User already registered"), "An account with this email already exists."},
      {AppError("AuthApiError", "A user with this email address has already been registered"),
       "An account with this email already exists."},
      {AppError("AuthApiError", "Email not confirmed"), "Confirm your email address before signing in."},
      {AppError("AuthApiError", "For security purposes, you can only request this after 30 seconds."),
       "Too many attempts. Wait a moment and try again."},
      {AppError("AuthApiError", "Email rate limit exceeded"), "Too many attempts. Wait a moment and try again."},
      // validation keys
      {AppError("ServiceValidationError", "services.validation.nameRequired"), "Enter a name."},
      {AppError("Error", "services.validation.name_required"), "services.validation.name_required"},
      {AppError("Error", "services.validation.name2"), "services.validation.name2"},
      {AppError("Error", "services.validation."), "services.validation."},
      {AppError("Error", " services.validation.nameRequired"), " services.validation.nameRequired"},
      // plain messages and the technical test
      {AppError("Error", "Member limit reached."), "Member limit reached."},
      {AppError("Error", ""), kGeneric},
      {AppError("Error", "Could not delete the row"), kGeneric},
      {AppError("Error", "The member was deleted"), "The member was deleted"},
      {AppError("Error", "Your selection is empty"), "Your selection is empty"},
      {AppError("Error", "update_plan refused"), "update_plan refused"},
      {AppError("Error", "Could not insert-row"), kGeneric},
      {AppError("Error", "SELECT * FROM gyms"), kGeneric},
      {AppError("Error", "Updated 3 rows; Update pending"), kGeneric},
      {AppError("Error", "Failed query: x"), kGeneric},
      {AppError("Error", "Cannot read properties of undefined"), kGeneric},
      {AppError("Error", "null is not an object"), kGeneric},
      {AppError("Error", "SQLITE_BUSY: database is locked"), kGeneric},
      {AppError("Error", "localDb: no such table"), kGeneric},
      {AppError("Error", "PGRST116: no rows"), kGeneric},
      {AppError("Error", "new row breaks Row-Level Security policy"), kGeneric},
      {AppError("Error", "value violates check constraint"), kGeneric},
      {AppError("Error", "Edge Function returned a non-2xx status code"), kGeneric},
      // the length limit counts UTF-16 code units
      {AppError("Error", repeat("a", 160)), repeat("a", 160)},
      {AppError("Error", repeat("a", 161)), kGeneric},
      {AppError("Error", repeat("é", 160)), repeat("é", 160)},
      {AppError("Error", repeat("💪", 80)), repeat("💪", 80)},
      {AppError("Error", repeat("💪", 80) + "a"), kGeneric},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toUserMessage(i18n(), c.error), c.expected) << c.error.name() << ": " << c.error.what();
    EXPECT_EQ(toUserMessage(i18n(), std::make_exception_ptr(c.error)), c.expected) << c.error.what();
  }
}

TEST_F(ErrorMapper, PlainValues) {
  struct Case {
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
      {Json{{"message", 7}, {"code", "23P01"}}, t("services.errors.slotTaken")},
      {Json{{"code", "23505"}}, kGeneric},
      {Json::array({"failed to fetch"}), kGeneric},
  };
  for (const auto& c : cases) EXPECT_EQ(toUserMessage(i18n(), c.value), c.expected) << c.value.dump();
}

TEST_F(ErrorMapper, OtherThrownValues) {
  EXPECT_EQ(toUserMessage(i18n(), std::exception_ptr()), kGeneric);
  EXPECT_EQ(toUserMessage(i18n(), std::make_exception_ptr(42)), kGeneric);
  EXPECT_EQ(toUserMessage(i18n(), std::make_exception_ptr(std::runtime_error("Plain failure"))), "Plain failure");
}

TEST_F(ErrorMapper, AuthErrorKey) {
  struct Case {
    Json value;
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
  EXPECT_EQ(authErrorKey(AppError("NetworkError", "fetch failed: timeout")), "errors.network");
}

TEST_F(ErrorMapper, ServiceErrorCodes) {
  EXPECT_EQ(serviceErrorKeys().size(), 23u);
  EXPECT_EQ(serviceErrorCode(Json("SLOT_TAKEN")), std::nullopt);  // a text is not an object
  EXPECT_EQ(serviceErrorCode(Json{{"message", "\tCANCEL_TOO_LATE "}}), "CANCEL_TOO_LATE");
  EXPECT_EQ(serviceErrorCode(AppError("Error", "nope", "23P01")), "SLOT_TAKEN");
  EXPECT_EQ(serviceErrorCode(AppError("Error", "nope", "23505")), std::nullopt);
}

// Every key the mapper can return has a text in every language.
TEST_F(ErrorMapper, ItsKeysExistInEveryLanguage) {
  std::vector<std::string> keys = {"errors.generic",          "errors.deviceNotReady",
                                   "errors.network",          "errors.invalidCredentials",
                                   "errors.alreadyRegistered", "errors.emailNotConfirmed",
                                   "errors.rateLimit",        "finances.category.nameTaken",
                                   "services.payment.practitionerAmount", "services.payment.practitionerDate"};
  for (const auto& [code, key] : serviceErrorKeys()) keys.push_back(key);
  for (const char* lang : {"en", "es", "it"}) {
    for (const auto& key : keys) EXPECT_NE(Catalogue::embedded().leaf(lang, key), nullptr) << lang << " " << key;
  }
}

TEST_F(ErrorMapper, UsesTheLanguageCurrentAtTheCall) {
  i18n().changeLanguage("es");
  EXPECT_EQ(toUserMessage(i18n(), AppError("LocalDataNotReadyError", "x")),
            "No pudimos preparar este dispositivo para tu cuenta. Intentá de nuevo.");
  EXPECT_EQ(toUserMessage(i18n(), Json()), "Algo salió mal. Intentá de nuevo.");
  i18n().changeLanguage("it");
  EXPECT_EQ(toUserMessage(i18n(), AppError("NetworkError", "fetch failed")),
            "Impossibile raggiungere il server. Controlla la connessione e riprova.");
  i18n().changeLanguage("pt");
  EXPECT_EQ(toUserMessage(i18n(), Json()), kGeneric);
}

TEST_F(ErrorMapper, LogsTheOriginalOnEveryCall) {
  std::ostringstream out;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  spdlog::set_default_logger(logger);
  toUserMessage(i18n(), AppError("LocalDataNotReadyError", "local data not ready for this user"));
  toUserMessage(i18n(), Json());
  spdlog::set_default_logger(previous);
  const std::string log = out.str();
  EXPECT_NE(log.find("[errors] original error: LocalDataNotReadyError: local data not ready for this user"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[error] [errors] original error: undefined"), std::string::npos) << log;
}

}  // namespace
}  // namespace gym::i18n
