/*
 * Decodes what a transport receives: parseEnvelope turns request text into an Envelope, and
 * queryParam picks one value out of a request target. Bad request text is reported through the
 * return value and `error`, while headers or a body of the wrong type are dropped without failing
 * the request.
 */
#include "bridge/envelope.hpp"

#include "util/json.hpp"

namespace gym::bridge {

std::optional<Envelope> parseEnvelope(std::string_view text, std::string& error) {
  error = "malformed bridge request";
  // Must come before the parse, so that text nested too deeply never reaches the parser.
  if (const auto at = jsonDepthExceededAt(text); at != std::string_view::npos) {
    error = "malformed bridge request: JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return std::nullopt;
  }
  // With exceptions off, bad syntax gives a discarded value, which fails is_object() just as an
  // array or a number does.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return std::nullopt;
  Envelope e;
  e.cmd = cmd->get<std::string>();
  if (auto args = j.find("args"); args != j.end()) e.args = std::move(*args);
  if (auto headers = j.find("headers"); headers != j.end() && headers->is_object())
    for (auto& [k, v] : headers->items())
      if (v.is_string()) e.headers[k] = v.get<std::string>();
  if (auto body = j.find("body"); body != j.end() && body->is_string()) e.body = body->get<std::string>();
  error.clear();
  return e;
}

std::string queryParam(std::string_view target, std::string_view name) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view raw = pair.substr(eq + 1);
      std::string v;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // A malformed or cut-off escape stays as literal text. For "%41", i + 2 = 2 is below the
        // size 3, so 4 * 16 + 1 = 65 gives 'A'; "%4" is copied unchanged.
        if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
          v += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
          i += 2;
        } else {
          v += raw[i];
        }
      }
      return v;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return {};
}

}  // namespace gym::bridge
