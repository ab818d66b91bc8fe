#pragma once
// Command router between the page and the core. Transport-free: the desktop
// host and the browser-mode server both hand every invocation to Router::invoke
// on the core thread, and the router answers through the Reply it was given.
//
// Every command passes the capability check first: window "main", a page
// served by the application itself, and a grant for the identifier (with the
// grant's scope check, where it has one). A refused command and an unknown one
// are indistinguishable to the page.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace gym::bridge {

using Json = nlohmann::json;
// Replies keep the key order they were built with (SQL rows list their
// columns in the statement's order).
using OrderedJson = nlohmann::ordered_json;

// Who is calling. Filled by the transport from what it can verify itself.
struct Caller {
  std::string window = "main";  // label of the calling window
  std::string origin;           // origin of the calling page
  bool local = false;           // the page was served from the asset table
  int page = 0;                 // transport-specific page/connection id (event delivery)
  // Raw request body and headers, for commands that take them
  // ("plugin:fs|write_text_file" sends its text as the body).
  std::string body;
  std::map<std::string, std::string> headers;
};

// One-shot answer to an invocation. Copies share state; only the first
// resolve/reject counts.
class Reply {
 public:
  using Fn = std::function<void(bool ok, OrderedJson value)>;
  explicit Reply(Fn fn);
  void resolve(Json value = nullptr) const;
  // Resolves with a value whose object keys keep their insertion order.
  void resolveOrdered(OrderedJson value) const;
  void reject(Json error) const;
  // Rejects with the encoded form of the current/given exception (the
  // router's encoder once the router dispatched it, else encodeError).
  void fail(std::exception_ptr error) const;
  void useEncoder(std::function<Json(std::exception_ptr)> encoder) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Handler = std::function<void(const Json& args, const Caller& caller, Reply reply)>;
// Extra check a grant may carry (opener URL scope, shell regex, fs path rule).
using ScopeCheck = std::function<bool(const Json& args, const Caller& caller)>;

// Turns an exception into the rejection payload the page sees:
// {name, code, message, field, userMessage}. The translations install the real
// encoder on the router (it adds the translated user message); encodeError
// leaves it out.
using ErrorEncoder = std::function<Json(std::exception_ptr)>;
Json encodeError(std::exception_ptr error);

class Router {
 public:
  // Text of every refusal (also used for unknown commands).
  static constexpr const char* kRefused = "command not allowed";

  // Grants `id` to window "main" for local pages, with an optional scope check.
  void grant(const std::string& id, ScopeCheck scope = {});
  bool isGranted(const std::string& id) const;

  // Adds the implementation of a command. Does not grant it.
  void add(const std::string& id, Handler handler);
  // add + grant: how a store exposes an operation in one line.
  void expose(const std::string& id, Handler handler) {
    add(id, std::move(handler));
    grant(id);
  }
  bool has(const std::string& id) const { return handlers_.count(id) != 0; }

  // The encoder of every rejection this router answers.
  void setErrorEncoder(ErrorEncoder encoder) { encoder_ = std::move(encoder); }

  // Capability check, then dispatch. Exceptions thrown by a handler reject.
  void invoke(const std::string& id, const Json& args, const Caller& caller, Reply reply) const;

  // The capability check alone (exposed for tests and transports).
  bool allowed(const std::string& id, const Json& args, const Caller& caller) const;

 private:
  std::map<std::string, Handler> handlers_;
  std::map<std::string, ScopeCheck> grants_;
  ErrorEncoder encoder_;
};

}  // namespace gym::bridge
