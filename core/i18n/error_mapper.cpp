/*
 * Reduces exceptions and JSON values to a common Subject and picks the user's text from it.
 * mapSubject logs the original, then tries the application error kind, the refusal code, the
 * sign-in and network phrases, and finally the message itself. The first step that recognises the
 * failure decides, so the order of the steps sets their priority. What none of them accepts
 * becomes the generic text. The public functions for refusal codes and auth keys run single steps
 * of the same chain.
 */
#include "i18n/error_mapper.hpp"

#include <array>

#include <spdlog/spdlog.h>

#include "i18n/i18n.hpp"
#include "util/error.hpp"

namespace gym::i18n {

namespace {

// What the mapper sees of any value.
struct Subject {
  // Nothing stands for JSON null, numbers, booleans and arrays alike. Record is a JSON object,
  // ErrorObject a C++ exception.
  enum class Kind { Nothing, Text, Record, ErrorObject };
  Kind kind = Kind::Nothing;
  std::optional<ErrorKind> error;      // the kind of an application error
  std::string name;                    // wire name of an error object
  std::optional<std::string> message;  // the message field, when it is a text
  std::optional<std::string> code;     // the code field, when it is a text
  // Filled only from an AppError; mapSubject reads it to choose between the two ServicePaymentRule
  // texts.
  std::string field;
  std::string text;  // the value itself, for a text
};

// The message is always set here, though it may be empty. An empty application code is left unset,
// so later tests of s.code mean a real code is present.
Subject subjectOf(const std::exception& error) {
  Subject s;
  s.kind = Subject::Kind::ErrorObject;
  s.message = error.what();
  if (const auto* app = dynamic_cast<const AppError*>(&error)) {
    s.error = app->kind();
    s.name = std::string(app->name());
    if (!app->code().empty()) s.code = app->code();
    s.field = app->field();
  } else {
    s.name = "Error";
  }
  return s;
}

// A "message" or "code" that is not a string is treated as absent, so a numeric code never takes
// part in the matching.
Subject subjectOf(const Json& value) {
  Subject s;
  if (value.is_string()) {
    s.kind = Subject::Kind::Text;
    s.text = value.get<std::string>();
  } else if (value.is_object()) {
    s.kind = Subject::Kind::Record;
    if (auto m = value.find("message"); m != value.end() && m->is_string()) s.message = m->get<std::string>();
    if (auto c = value.find("code"); c != value.end() && c->is_string()) s.code = c->get<std::string>();
  }  // numbers, flags and null carry no message
  return s;
}

// The texts searched for below (network failures, sign-in refusals, technical
// markers) are ASCII, so ASCII case folding finds every one of them; a full
// Unicode fold would only add look-alikes such as the Kelvin sign.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a view into the caller's text, empty when there is only white space. For "
// SLOT_TAKEN\n" b is 2 and e is 11, which gives a length of 10.
std::string_view trim(std::string_view text) {
  const char* ws = " \t\n\r\f\v";
  std::size_t b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::size_t e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Searches for phrases inside the lowered text, so "Email rate limit exceeded" gives
// "errors.rateLimit". The first matching group wins: a text with both "fetch failed" and "too many
// requests" is reported as a network failure. "errors.generic" also covers values without any
// text, and mapSubject takes it as "not recognised".
std::string authKeyOf(const Subject& s) {
  std::string text;
  if (s.kind == Subject::Kind::Text) {
    text = s.text;
  } else if (s.message) {
    text = *s.message;
  }
  text = lowerAscii(text);
  if (text.empty()) return "errors.generic";
  if (contains(text, "failed to fetch") || contains(text, "network request failed") || contains(text, "networkerror") ||
      contains(text, "fetch failed")) {
    return "errors.network";
  }
  if (contains(text, "invalid login credentials")) return "errors.invalidCredentials";
  if (contains(text, "user already registered") || contains(text, "already been registered")) {
    return "errors.alreadyRegistered";
  }
  if (contains(text, "email not confirmed")) return "errors.emailNotConfirmed";
  if (contains(text, "for security purposes") || contains(text, "rate limit") || contains(text, "too many requests")) {
    return "errors.rateLimit";
  }
  return "errors.generic";
}

// A bare JSON text never yields a code, even when it spells one. Every code returned is a key of
// refusalKeys(), which mapSubject relies on.
std::optional<std::string> refusalCodeOf(const Subject& s) {
  if (s.kind != Subject::Kind::Record && s.kind != Subject::Kind::ErrorObject) return std::nullopt;
  // The code field is believed only for errors of kind Refusal; a JSON record has no kind, so its
  // code field counts only for the state tested last.
  if (s.error == ErrorKind::Refusal && s.code && isRefusalCode(*s.code)) return *s.code;
  if (s.message) {
    // The whole trimmed message must be a code; one embedded in a sentence does not count.
    std::string_view trimmed = trim(*s.message);
    if (isRefusalCode(trimmed)) return std::string(trimmed);
  }
  // Tested last so that a more specific message wins: code "23P01" with message "APPOINTMENT_FULL"
  // gives "APPOINTMENT_FULL".
  if (s.code && *s.code == "23P01") return std::string("SLOT_TAKEN");
  return std::nullopt;
}

// Needs at least one letter after the prefix and nothing but ASCII letters.
// "services.validation.required" passes, while a further dot, a digit or a space makes the text an
// ordinary message.
bool isValidationKey(std::string_view message) {
  constexpr std::string_view prefix = "services.validation.";
  if (message.size() <= prefix.size() || message.substr(0, prefix.size()) != prefix) return false;
  for (char c : message.substr(prefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Produces the log line only, never the user's text. An error object is spelled out from its
// parts, for example "Error: disk full", because its callers pass an empty raw; texts and records
// are logged from raw.
std::string describe(const Subject& s, const std::string& raw) {
  switch (s.kind) {
    case Subject::Kind::Nothing:
      return "undefined";
    case Subject::Kind::ErrorObject: {
      std::string out = s.name + ": " + s.message.value_or("");
      if (s.code) out += " (code " + *s.code + ")";
      return out;
    }
    default:
      return raw;
  }
}

}  // namespace

// The transparent comparator std::less<> lets find take a string_view without building a string.
// INVITE_NOT_FOUND is also in refusalKeys() with another text; an error of kind GymInvite that
// carries the code uses this table.
const std::map<std::string, std::string, std::less<>>& gymInviteErrorKeys() {
  static const std::map<std::string, std::string, std::less<>> keys{
      {"NOT_GYM_ADMIN", "gymInvites.errors.notGymAdmin"},
      {"INVALID_EMAIL", "gymInvites.errors.invalidEmail"},
      {"INVALID_INVITE_ROLE", "gymInvites.errors.invalidRole"},
      {"ALREADY_GYM_MEMBER", "gymInvites.errors.alreadyMember"},
      {"INVITE_SEND_COOLDOWN", "gymInvites.errors.sendCooldown"},
      {"INVITE_SEND_LIMIT", "gymInvites.errors.sendLimit"},
      {"PENDING_STAFF_INVITE", "gymInvites.errors.pendingStaffInvite"},
      {"INVITE_EXPIRED", "gymInvites.errors.expired"},
      {"INVITE_ALREADY_USED", "gymInvites.errors.alreadyUsed"},
      {"INVITE_NOT_FOUND", "gymInvites.errors.notFound"},
      {"INVITE_EMAIL_MISMATCH", "gymInvites.errors.emailMismatch"},
  };
  return keys;
}

std::string gymInviteErrorKey(std::string_view code) {
  auto it = gymInviteErrorKeys().find(code);
  return it == gymInviteErrorKeys().end() ? std::string("errors.generic") : it->second;
}

namespace {

// A case that breaks out of the switch is not finished: the error goes on to the refusal, phrase
// and message steps below. A case that returns skips them, including the length and technical
// checks.
std::string mapSubject(const I18n& i18n, const Subject& s, const std::string& raw) {
  spdlog::error("[errors] original error: {}", describe(s, raw));

  auto text = [&i18n](std::string_view key) { return i18n.t(key); };
  if (s.error) {
    switch (*s.error) {
      case ErrorKind::LocalDataNotReady:
        return text("errors.deviceNotReady");
      case ErrorKind::SessionRefused:
        // A refused session's reason, already in the user's words.
        if (s.message && !s.message->empty()) return *s.message;
        break;
      case ErrorKind::DuplicateFinanceCategoryName:
        return text("finances.category.nameTaken");
      // Any field other than "amount", an empty one included, gets the date text.
      case ErrorKind::ServicePaymentRule:
        return text(s.field == "amount" ? "services.payment.practitionerAmount" : "services.payment.practitionerDate");
      case ErrorKind::SlugTaken:
        return text("gym.slugTaken");
      case ErrorKind::GymCreationOffline:
        return text("gym.createNeedsConnection");
      case ErrorKind::OwnershipTransferOffline:
        return text("settings.transferOwnershipOffline");
      case ErrorKind::TransferTargetNotEligible:
        return text("settings.transferOwnershipIneligible");
      // Only the code "timeout" is told apart; a missing code counts as a rejected one.
      case ErrorKind::OAuthExchange:
        return text(s.code == "timeout" ? "auth.oauthExchangeTimedOut" : "auth.oauthCodeRejected");
      case ErrorKind::GymInvite:
        // An unknown invitation code ends here with the generic text, whereas an error without a
        // code continues with the later steps.
        if (s.code) return text(gymInviteErrorKey(*s.code));
        break;
      case ErrorKind::InvalidValue:
      case ErrorKind::Input:
      case ErrorKind::ClassForm:
        // A form error whose code is a text key shows that text.
        if (s.code) {
          // A lookup result equal to the code counts as no translation, so the raw key is not
          // shown from here.
          if (std::string shown = text(*s.code); shown != *s.code) return shown;
        }
        break;
      default:
        break;
    }
  }
  // The at() call cannot throw, since refusalCodeOf returns only codes in the table. That includes
  // its literal "SLOT_TAKEN", so this entry must stay there.
  if (auto code = refusalCodeOf(s)) return text(refusalKeys().at(*code));
  if (std::string key = authKeyOf(s); key != "errors.generic") return text(key);

  // A record leaves this empty, so an unrecognised one always ends in the generic text. An
  // exception saying "Disk full" is shown as it stands, but the record {"message": "Disk full"} is
  // not.
  std::string message;
  if (s.kind == Subject::Kind::ErrorObject) {
    message = s.message.value_or("");
  } else if (s.kind == Subject::Kind::Text) {
    message = s.text;
  }
  // Has to come before the return of the plain message, or the user would see the key instead of
  // its text.
  if (isValidationKey(message)) return text(message);
  // The limit is inclusive: 160 units are still shown, 161 are not.
  if (message.empty() || utf16Length(message) > kMaxShownMessageUnits || isTechnicalMessage(message)) {
    return text("errors.generic");
  }
  return message;
}

}  // namespace

// Lookups are exact and case-sensitive, so the lower-case and upper-case codes must be kept as the
// senders spell them. Several codes may share a text, as the five that map to
// "services.errors.notFound" do.
const std::map<std::string, std::string, std::less<>>& refusalKeys() {
  static const std::map<std::string, std::string, std::less<>> keys = {
      // members and dues
      {"membership_not_pending", "clients.notPending"},
      {"membership_not_allowed", "clients.notAllowed"},
      {"dues_cycle_start_after_paid_through", "clients.dues.cycleStartAfterPaid"},
      {"dues_plan_removal_syncing", "clients.dues.removalSyncing"},
      {"dues_payment_sending", "clients.dues.paymentSending"},
      {"dues_plan_payment_sending", "clients.dues.planPaymentSending"},
      {"dues_plan_missing", "clients.dues.planMissing"},
      {"dues_plan_paused", "clients.dues.planPaused"},
      // staff invitations
      {"INVITE_NOT_FOUND", "gym.inviteGone"},
      {"GYM_NOT_LOADED", "gym.inviteLoadFailed"},
      // clinical services
      {"SLOT_TAKEN", "services.errors.slotTaken"},
      {"APPOINTMENT_FULL", "services.errors.appointmentFull"},
      {"SERVICE_INACTIVE", "services.errors.serviceInactive"},
      {"PRACTITIONER_NOT_ASSIGNED", "services.errors.practitionerNotAssigned"},
      {"PRACTITIONER_TIME_OFF", "services.errors.practitionerTimeOff"},
      {"OUTSIDE_AVAILABILITY", "services.errors.outsideAvailability"},
      {"SLOT_IN_PAST", "services.errors.slotInPast"},
      {"APPOINTMENT_NOT_SCHEDULED", "services.errors.appointmentNotScheduled"},
      {"CANCEL_TOO_LATE", "services.errors.cancelTooLate"},
      {"ATTENDANCE_ALREADY_MARKED", "services.errors.attendanceAlreadyMarked"},
      {"ATTENDANCE_CANCELLED", "services.errors.attendanceCancelled"},
      {"COVERED_BY_PACK", "services.errors.coveredByPack"},
      {"ALREADY_PAID", "services.errors.alreadyPaid"},
      {"NOT_ALLOWED", "services.errors.notAllowed"},
      {"CONSENT_ALREADY_ACTIVE", "services.errors.consentAlreadyActive"},
      {"NO_ACTIVE_CONSENT", "services.errors.noActiveConsent"},
      {"NOT_AUTHENTICATED", "services.errors.notAuthenticated"},
      {"SERVICES_CATEGORY_MISSING", "services.errors.categoryMissing"},
      {"PATIENT_NOT_FOUND", "services.errors.notFound"},
      {"APPOINTMENT_NOT_FOUND", "services.errors.notFound"},
      {"ATTENDEE_NOT_FOUND", "services.errors.notFound"},
      {"PACK_NOT_FOUND", "services.errors.notFound"},
      {"SERVICE_NOT_FOUND", "services.errors.notFound"},
  };
  return keys;
}

bool isRefusalCode(std::string_view text) { return refusalKeys().count(text) != 0; }

std::optional<std::string> refusalCode(const std::exception& error) { return refusalCodeOf(subjectOf(error)); }
std::optional<std::string> refusalCode(const Json& value) { return refusalCodeOf(subjectOf(value)); }

std::string authErrorKey(const std::exception& error) { return authKeyOf(subjectOf(error)); }
std::string authErrorKey(const Json& value) { return authKeyOf(subjectOf(value)); }

// Takes the length of each sequence from its lead byte and does not check the bytes that follow.
// "a" plus a four-byte emoji gives 1 + 2 = 3 units. A stray continuation byte counts as one unit.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is counted byte by byte, which keeps i from
    // passing the end.
    if (i + len > text.size()) len = 1;
    units += len == 4 ? 2 : 1;  // outside the basic plane: a surrogate pair
    i += len;
  }
  return units;
}

// Fragments match anywhere, but the query verbs only as whole words, since they also occur inside
// ordinary ones. "Selected slot is gone" is not technical because an "e" follows "select"; "Please
// select a date" is, and so becomes the generic text.
bool isTechnicalMessage(std::string_view message) {
  static constexpr std::array<std::string_view, 12> kFragments = {
      "failed query", "typeerror", "undefined", "null is not",        "fetch failed", "networkerror",
      "sqlite",       "localdb",   "pgrst",     "row-level security", "violates",     "edge function"};
  static constexpr std::array<std::string_view, 4> kWords = {"select", "insert", "update", "delete"};
  const std::string lower = lowerAscii(message);
  for (auto f : kFragments) {
    if (contains(lower, f)) return true;
  }
  auto isWordChar = [](char c) {
    // The underscore counts as part of a word, so "last_update" does not match "update".
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';  // already lower-cased
  };
  for (auto w : kWords) {
    // Continues after a hit inside a longer word, because a whole-word hit may follow, as in
    // "selected: select 1".
    for (std::size_t at = lower.find(w); at != std::string::npos; at = lower.find(w, at + 1)) {
      bool before = at == 0 || !isWordChar(lower[at - 1]);
      std::size_t end = at + w.size();
      bool after = end == lower.size() || !isWordChar(lower[end]);
      if (before && after) return true;
    }
  }
  return false;
}

std::string toUserMessage(const I18n& i18n, const std::exception& error) {
  return mapSubject(i18n, subjectOf(error), {});
}

std::string toUserMessage(const I18n& i18n, const Json& value) {
  Subject s = subjectOf(value);
  // The third argument is only for the log: a text is passed without the JSON quotes that dump()
  // would add.
  return mapSubject(i18n, s, s.kind == Subject::Kind::Text ? s.text : value.dump());
}

// Rethrowing is how the stored exception's type is recovered. The null check must come first, as
// rethrowing a null pointer is undefined. A thrown value not derived from std::exception is
// handled like null and gives the generic text.
std::string toUserMessage(const I18n& i18n, std::exception_ptr error) {
  if (!error) return toUserMessage(i18n, Json());
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return toUserMessage(i18n, e);
  } catch (...) {
    return toUserMessage(i18n, Json());
  }
}

}  // namespace gym::i18n
