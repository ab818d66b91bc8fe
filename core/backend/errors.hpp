#pragma once
// Failures of the backend client. Every one is a gym::AppError whose kind tells
// them apart (the session store and the browser sign-in branch on it); the wire
// name is in brackets:
//   Network (NetworkError)            resolve/connect/TLS/reset/timeout; message "fetch failed: ..."; code
//                                     "request_not_sent" when it failed before any of the request left
//   AuthApi (AuthApiError)            the auth service rejected the request (status, error code)
//   AuthRetryableFetch                the auth service answered 5xx
//   AuthSessionMissing                an operation needs a session and there is none
//   AuthInvalidTokenResponse, AuthPKCECodeVerifierMissing, AuthUnknown, AuthWeakPassword,
//   AuthRefreshDiscarded
//   Postgrest (PostgrestError)        REST and RPC failures: code = SQLSTATE (or PGRST...), message unchanged
//   StorageApi, FunctionsHttp, FunctionsRelay
#include <string>

#include "util/error.hpp"

namespace gym::backend {

class BackendError : public AppError {
 public:
  BackendError(ErrorKind kind, const std::string& message, std::string code = {}, int status = 0,
               std::string details = {}, std::string hint = {})
      : AppError(kind, message, std::move(code)),
        status_(status),
        details_(std::move(details)),
        hint_(std::move(hint)) {}

  // HTTP status of a rejected request; 0 when there was no answer.
  int status() const noexcept { return status_; }
  const std::string& details() const noexcept { return details_; }
  const std::string& hint() const noexcept { return hint_; }

 private:
  int status_;
  std::string details_;
  std::string hint_;
};

inline constexpr const char* kRequestNotSent = "request_not_sent";

// A network failure. Unless `notSent`, the request may have reached the server
// (a reset or a cut answer), so the server may have acted on it.
inline BackendError networkError(const std::string& detail, bool notSent = false) {
  return BackendError(ErrorKind::Network, "fetch failed: " + detail, notSent ? kRequestNotSent : "");
}

// True for a network failure after which the server may have acted on the request.
inline bool mayHaveReachedServer(const BackendError& e) {
  return e.kind() == ErrorKind::Network && e.code() != kRequestNotSent;
}

inline BackendError authSessionMissing() {
  return BackendError(ErrorKind::AuthSessionMissing, "Auth session missing!", {}, 400);
}

}  // namespace gym::backend
