#pragma once
// Bounded JSON parsing for every text that comes from outside the process
// (the page, the network, files on disk). A nesting limit is checked before
// the parser builds anything, so a deeply nested text cannot exhaust the stack
// when the value is later copied, compared or serialised.
#include <cstddef>
#include <cstdint>
#include <string>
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

// JSON text written piece by piece (a store's large state, with no tree to
// build), each piece exactly as the serialiser writes it with invalid UTF-8
// replaced by U+FFFD.
void appendJson(std::string& out, const nlohmann::json& value);
void appendJsonString(std::string& out, std::string_view text);
// Shortest digits that read back as the same number; null when not finite.
void appendJsonNumber(std::string& out, double value);
void appendJsonInteger(std::string& out, std::int64_t value);

}  // namespace gym
