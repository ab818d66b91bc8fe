#pragma once
// Bounded JSON parsing for every text that comes from outside the process
// (the page, the network, files on disk). A nesting limit is checked before
// the parser builds anything, so a deeply nested text cannot exhaust the stack
// when the value is later copied, compared or serialised.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gym {

// Deeper than any document the application or the backend exchanges.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The offset of the first bracket that opens level `maxDepth + 1`, or npos
// when the text stays within `maxDepth` levels. Brackets inside strings do not
// count; the text need not be valid JSON.
std::size_t jsonDepthExceededAt(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// Parses `text`. Throws nlohmann::json::parse_error when it is not JSON or
// nests deeper than `maxDepth` ("... nested deeper than 64 levels").
nlohmann::json parseJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);
nlohmann::ordered_json parseOrderedJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// As parseJson, but answers a discarded value (is_discarded()) instead of throwing.
nlohmann::json parseJsonOrDiscarded(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

}  // namespace gym
