#pragma once
// The text form of one invocation as the page's transports send it:
// {cmd, args[, headers][, body]}. Both the window's message handler and the
// browser-mode server read it here, with the same nesting bound.
#include <optional>
#include <string>
#include <string_view>

#include "bridge/router.hpp"

namespace gym::bridge {

struct Envelope {
  std::string cmd;
  Json args = Json::object();
  // Request headers and raw body; the transport copies them into its Caller.
  std::map<std::string, std::string> headers;
  std::string body;
};

// The invocation `text` holds, or nullopt with `error` set to the text the
// page gets back ("malformed bridge request", or the parser's reason when the
// text nests too deeply).
std::optional<Envelope> parseEnvelope(std::string_view text, std::string& error);

// The percent-decoded value of the query parameter `name` in a request target
// ("/bridge/ws?token=..."); empty when absent.
std::string queryParam(std::string_view target, std::string_view name);

}  // namespace gym::bridge
