/*
 * Connects the view's error command to the ErrorReporter. The handler checks the shape of the
 * arguments, reads the named fields through textArg, which bounds their length, and passes them to
 * captureException; the reply carries the resulting event id. The handler holds a shared pointer,
 * so the reporter lives at least as long as the handler.
 */
#include "backend/register.hpp"

#include <spdlog/spdlog.h>

#include "backend/client.hpp"
#include "backend/reporting/reporter.hpp"
#include "bridge/router.hpp"
#include "util/error.hpp"

namespace gym::backend {

namespace {

constexpr std::size_t kMaxReportText = 64 * 1024;

// A missing key, a null or a non-object yields an empty text, so callers treat absent and empty
// alike; a value of another type throws. Text beyond 65536 bytes is cut, not refused.
std::string textArg(const bridge::Json& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || v[key].is_null()) return {};
  if (!v[key].is_string()) throw AppError(ErrorKind::TypeError, std::string("reporter: ") + key + " must be text");
  std::string s = v[key].get<std::string>();
  if (s.size() > kMaxReportText) s.resize(kMaxReportText);
  return s;
}

}  // namespace

void exposeReporter(bridge::Router& router, std::shared_ptr<reporting::ErrorReporter> reporter) {
  // The view's uncaught errors: {error: {name, message, stack} | text,
  // componentStack?, kind?: "uncaught" | "caught" | "recoverable"}.
  router.expose("plugin:reporter|captureException",
                [reporter](const bridge::Json& args, const bridge::Caller&, bridge::Reply reply) {
                  if (!args.is_object() || !args.contains("error"))
                    throw AppError(ErrorKind::TypeError, "reporter: an error is required");
                  const bridge::Json& error = args["error"];
                  std::string type = "Error", message, stack;
                  if (error.is_string()) {
                    message = error.get<std::string>();
                  } else if (error.is_object()) {
                    if (auto n = textArg(error, "name"); !n.empty()) type = n;
                    message = textArg(error, "message");
                    stack = textArg(error, "stack");
                  } else {
                    throw AppError(ErrorKind::TypeError, "reporter: the error must be an object or a text");
                  }
                  bridge::Json contexts = bridge::Json::object();
                  if (auto component = textArg(args, "componentStack"); !component.empty())
                    contexts["react"] = bridge::Json{{"componentStack", component}};
                  const std::string kind = textArg(args, "kind");
                  // Just "caught" counts as handled; "uncaught", "recoverable" and a missing kind
                  // are reported as unhandled.
                  auto id = reporter->captureException(type, message, stack, contexts, kind == "caught", "javascript");
                  // Null means no event was made: reporting is off or the event could not be
                  // prepared.
                  reply.resolve(id ? bridge::Json(*id) : bridge::Json(nullptr));
                });
}

}  // namespace gym::backend
