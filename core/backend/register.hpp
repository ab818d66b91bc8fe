#pragma once
// What the composition root needs of the backend module besides the client:
// where the session is kept, and the view's reporting command
// "plugin:reporter|captureException". The view gets nothing of the session.
#include <filesystem>
#include <memory>

namespace gym::bridge {
class Router;
}

namespace gym::backend {

class SessionStorage;
namespace reporting {
class ErrorReporter;
}

// The session's storage: the system keyring when one is reachable, else an
// owner-only file in `configDir`, decided at first use on the core thread so
// that start-up never waits for the keyring.
std::shared_ptr<SessionStorage> makeSessionStorage(const std::filesystem::path& configDir);

void exposeReporter(bridge::Router& router, std::shared_ptr<reporting::ErrorReporter> reporter);

}  // namespace gym::backend
