#pragma once
// The one error type of the core. Every failure carries a kind, and C++ code
// tells failures apart by kind (or by class), never by their texts. A kind has
// a wire name: the `name` the page receives. Several kinds share the plain name
// "Error"; the rest are named after their class. A failure also carries a
// stable code where it has one, and the field a form error belongs to.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace gym {

enum class ErrorKind {
  // Plain failures: "Error" on the wire.
  InvalidValue,      // an argument or form value the operation does not take; field() names it
  Refusal,           // a rule of the domain refused the operation; code() is the refusal code
  NotAuthenticated,  // the operation needs a signed-in user
  Unavailable,       // a service or state the operation needs is not there (yet)
  NotFound,          // the record the operation names does not exist
  BadData,           // a row or an answer that breaks its own format
  Sync,              // a check or step of the sync engine failed

  // The script-style built-in classes.
  TypeError,
  RangeError,

  // The local database.
  Sql,
  Query,
  Migration,
  SchemaDrift,
  LocalDataNotReady,
  LocalDatabaseDamaged,
  SessionRefused,  // the device could not take the session; the message is the user's text

  // The backend client.
  Network,
  AuthApi,
  AuthRetryableFetch,
  AuthSessionMissing,
  AuthInvalidTokenResponse,
  AuthPKCECodeVerifierMissing,
  AuthUnknown,
  AuthWeakPassword,
  AuthRefreshDiscarded,
  Postgrest,
  StorageApi,
  FunctionsHttp,
  FunctionsRelay,

  // The domains.
  Input,
  ClassForm,
  DuplicateFinanceCategoryName,
  SlugTaken,
  GymCreationOffline,
  OwnershipTransferOffline,
  TransferTargetNotEligible,
  OAuthExchange,
  ServicePaymentRule,
  GymInvite,  // an invitation refusal; code() is the backend's code, field() "email" or empty
};

// The `name` of a kind on the wire.
std::string_view wireName(ErrorKind kind) noexcept;

class AppError : public std::runtime_error {
 public:
  AppError(ErrorKind kind, const std::string& message, std::string code = {}, std::string field = {})
      : std::runtime_error(message), kind_(kind), code_(std::move(code)), field_(std::move(field)) {}

  ErrorKind kind() const noexcept { return kind_; }
  std::string_view name() const noexcept { return wireName(kind_); }
  const std::string& code() const noexcept { return code_; }
  const std::string& field() const noexcept { return field_; }

 private:
  ErrorKind kind_;
  std::string code_;
  std::string field_;
};

// A refusal of a domain rule. The code names the refusal ("dues_plan_paused",
// "NOT_ALLOWED"); the error mapper translates the codes it knows through its one
// table. The message is the code itself unless a text is given.
class RefusalError : public AppError {
 public:
  explicit RefusalError(const std::string& code, const std::string& message = {})
      : AppError(ErrorKind::Refusal, message.empty() ? code : message, code) {}
};

// The message of an exception (for logs); "unknown error" for other values.
std::string describe(std::exception_ptr error);

}  // namespace gym
