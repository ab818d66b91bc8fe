#pragma once
// Log lines that a value from outside cannot forge: control characters in a
// message are written escaped, so a received path or message holding a line
// break stays on its own line.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

namespace gym {

// `text` with each control character escaped: "\n", "\r", "\t" as such, the
// others (and DEL) as "\xHH"; a backslash stays as it is.
std::string escapeControlCharacters(std::string_view text);

// The formatter of `pattern` (spdlog's syntax) whose message (%v) is escaped as above.
std::unique_ptr<spdlog::formatter> escapingFormatter(const std::string& pattern);

}  // namespace gym
