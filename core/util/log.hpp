#pragma once
// Log lines carry outside text (request paths, server answers, file names). A
// control character inside a logged value is written escaped, so no value can
// end a line early or start a forged one.
#include <string>
#include <string_view>

namespace gym {

// `text` with every control character (C0, DEL, C1 and the Unicode line and
// paragraph separators) written as \n, \r, \t, \xHH or \uHHHH; everything else,
// backslashes included, is kept as it is.
std::string escapeControlChars(std::string_view text);

// Installs `pattern` on every registered spdlog logger (and on those made
// later); its %v is the message escaped with escapeControlChars.
void useEscapedLogPattern(const std::string& pattern);

}  // namespace gym
