/*
 * Checks and dispatches commands, and carries each answer back through a Reply that settles once.
 * invoke() refuses, or installs the error encoder and runs the handler; an exception that escapes
 * the handler goes through fail(), which encodes it and rejects. Handlers may keep a copy of the
 * Reply and answer later, since all copies share one State.
 */
#include "bridge/router.hpp"

#include <spdlog/spdlog.h>

#include "util/error.hpp"

namespace gym::bridge {

struct Reply::State {
  Fn fn;
  bool done = false;
  ErrorEncoder encoder;
};

Reply::Reply(Fn fn) : state_(std::make_shared<State>()) { state_->fn = std::move(fn); }

// Json keeps object keys sorted, so their original order is already lost here; a handler that
// needs it must call resolveOrdered itself.
void Reply::resolve(Json value) const { resolveOrdered(OrderedJson(std::move(value))); }

void Reply::resolveOrdered(OrderedJson value) const {
  if (state_->done) return;
  // Set before the callback runs, so that a second answer made from inside it is ignored.
  state_->done = true;
  state_->fn(true, std::move(value));
}

void Reply::reject(Json error) const {
  if (state_->done) return;
  state_->done = true;
  state_->fn(false, OrderedJson(std::move(error)));
}

void Reply::useEncoder(ErrorEncoder encoder) const { state_->encoder = std::move(encoder); }

void Reply::fail(std::exception_ptr error) const {
  if (state_->encoder) {
    try {
      reject(state_->encoder(error));
      // If the encoder throws, nothing has been sent yet, so the plain encoding below still
      // answers the page.
      return;
    } catch (...) {
    }
  }
  reject(encodeError(error));
}

Json encodeError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    return Json{{"name", std::string(e.name())}, {"code", e.code()}, {"message", e.what()}, {"field", e.field()}};
  } catch (const std::exception& e) {
    return Json{{"name", "Error"}, {"code", ""}, {"message", e.what()}, {"field", ""}};
  } catch (...) {
    return Json{{"name", "Error"}, {"code", ""}, {"message", "unknown error"}, {"field", ""}};
  }
}

void Router::grant(const std::string& id, ScopeCheck scope) { grants_[id] = std::move(scope); }

bool Router::isGranted(const std::string& id) const { return grants_.count(id) != 0; }

void Router::add(const std::string& id, Handler handler) { handlers_[id] = std::move(handler); }

bool Router::allowed(const std::string& id, const Json& args, const Caller& caller) const {
  if (caller.window != "main" || !caller.local) return false;
  auto g = grants_.find(id);
  if (g == grants_.end()) return false;
  // An empty scope means the grant has no further condition.
  if (g->second && !g->second(args, caller)) return false;
  return true;
}

void Router::invoke(const std::string& id, const Json& args, const Caller& caller, Reply reply) const {
  auto h = handlers_.find(id);
  // One branch and one text for both cases, so the page cannot learn which commands exist.
  if (h == handlers_.end() || !allowed(id, args, caller)) {
    spdlog::debug("[bridge] refused {}", id);
    reply.reject(Json(std::string(kRefused) + ": " + id));
    return;
  }
  // Installed before the handler runs, so that a failure reported later through a copy of the
  // Reply is encoded the same way.
  if (encoder_) reply.useEncoder(encoder_);
  try {
    h->second(args, caller, reply);
  } catch (...) {
    // If the handler had already answered before it threw, this rejection is dropped.
    reply.fail(std::current_exception());
  }
}

}  // namespace gym::bridge
