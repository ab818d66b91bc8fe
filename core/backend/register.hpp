#pragma once
// The view's reporting command "plugin:reporter|captureException". The view
// gets nothing of the session.
#include <memory>

namespace gym::bridge {
class Router;
}

namespace gym::backend {

namespace reporting {
class ErrorReporter;
}

void exposeReporter(bridge::Router& router, std::shared_ptr<reporting::ErrorReporter> reporter);

}  // namespace gym::backend
