#pragma once
// Start-up of the backend module: builds the shared backend client and the
// error reporter from the settings and exposes the view's reporting command
// "plugin:reporter|captureException". The view gets nothing of the session.
#include <string>

namespace boost::asio {
class io_context;
}
namespace gym::bridge {
class Router;
}
namespace gym::platform {
class SecretStore;
}

namespace gym::backend {

struct BackendSetup {
  std::string url;                    // backend base URL
  std::string anonKey;                // anonymous key
  platform::SecretStore& secrets;     // keeps the session; outlives the client
  std::string errorReportingDsn;      // empty: reporting off
};

// Uses gym::settings::kErrorReportingDsn as the reporting address.
void registerBackend(bridge::Router& router, boost::asio::io_context& io, BackendSetup setup);
void registerBackend(bridge::Router& router, boost::asio::io_context& io, const std::string& url,
                     const std::string& anonKey, platform::SecretStore& secrets);

}  // namespace gym::backend
