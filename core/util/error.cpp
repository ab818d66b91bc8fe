/*
 * Turns errors into text: a kind becomes a fixed name, and a caught exception becomes its message.
 * Neither function keeps any state.
 */
#include "util/error.hpp"

namespace gym {

// The views point at string literals, so they stay valid for the whole run and the caller need not
// copy them. Outside the first group, each name is the enumerator with "Error" added, except
// TypeError and RangeError, which already end that way.
std::string_view wireName(ErrorKind kind) noexcept {
  switch (kind) {
    // These seven kinds share the plain name, so a receiver cannot tell them apart by name alone.
    case ErrorKind::InvalidValue:
    case ErrorKind::Refusal:
    case ErrorKind::NotAuthenticated:
    case ErrorKind::Unavailable:
    case ErrorKind::NotFound:
    case ErrorKind::BadData:
    case ErrorKind::Sync:
      return "Error";
    case ErrorKind::TypeError:
      return "TypeError";
    case ErrorKind::RangeError:
      return "RangeError";
    case ErrorKind::Sql:
      return "SqlError";
    case ErrorKind::Query:
      return "QueryError";
    case ErrorKind::Migration:
      return "MigrationError";
    case ErrorKind::SchemaDrift:
      return "SchemaDriftError";
    case ErrorKind::LocalDataNotReady:
      return "LocalDataNotReadyError";
    case ErrorKind::LocalDatabaseDamaged:
      return "LocalDatabaseDamagedError";
    case ErrorKind::SessionRefused:
      return "SessionRefusedError";
    case ErrorKind::Network:
      return "NetworkError";
    case ErrorKind::AuthApi:
      return "AuthApiError";
    case ErrorKind::AuthRetryableFetch:
      return "AuthRetryableFetchError";
    case ErrorKind::AuthSessionMissing:
      return "AuthSessionMissingError";
    case ErrorKind::AuthInvalidTokenResponse:
      return "AuthInvalidTokenResponseError";
    case ErrorKind::AuthPKCECodeVerifierMissing:
      return "AuthPKCECodeVerifierMissingError";
    case ErrorKind::AuthUnknown:
      return "AuthUnknownError";
    case ErrorKind::AuthWeakPassword:
      return "AuthWeakPasswordError";
    case ErrorKind::AuthRefreshDiscarded:
      return "AuthRefreshDiscardedError";
    case ErrorKind::Postgrest:
      return "PostgrestError";
    case ErrorKind::StorageApi:
      return "StorageApiError";
    case ErrorKind::FunctionsHttp:
      return "FunctionsHttpError";
    case ErrorKind::FunctionsRelay:
      return "FunctionsRelayError";
    case ErrorKind::Input:
      return "InputError";
    case ErrorKind::ClassForm:
      return "ClassFormError";
    case ErrorKind::DuplicateFinanceCategoryName:
      return "DuplicateFinanceCategoryNameError";
    case ErrorKind::SlugTaken:
      return "SlugTakenError";
    case ErrorKind::GymCreationOffline:
      return "GymCreationOfflineError";
    case ErrorKind::OwnershipTransferOffline:
      return "OwnershipTransferOfflineError";
    case ErrorKind::TransferTargetNotEligible:
      return "TransferTargetNotEligibleError";
    case ErrorKind::OAuthExchange:
      return "OAuthExchangeError";
    case ErrorKind::ServicePaymentRule:
      return "ServicePaymentRuleError";
    case ErrorKind::GymInvite:
      return "GymInviteError";
  }
  // Reached only by a value outside the listed kinds, for example one made by a cast. With no
  // default case in the switch, compilers can warn when a new kind is left out.
  return "Error";
}

// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null, since
// rethrowing a null one is undefined.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // The message is copied into the returned string, so it no longer depends on the exception
    // object.
    return e.what();
  } catch (...) {
    // Catches thrown values that do not derive from std::exception, such as an int, which carry no
    // what() text.
    return "unknown error";
  }
}

}  // namespace gym
