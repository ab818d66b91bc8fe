// Log lines keep values from outside on their own line.
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "util/log_format.hpp"

namespace gym {
namespace {

// A backslash already in the text is kept as it is, and so are the bytes of a UTF-8 letter. The
// explicit length 5 keeps the NUL byte, at which a plain literal would end.
TEST(LogFormat, ControlCharactersAreEscaped) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"/rest/v1/gyms", "/rest/v1/gyms"},
           {"a\nb", "a\\nb"},
           {"a\r\nb\tc", "a\\r\\nb\\tc"},
           {std::string("nul\0x", 5), "nul\\x00x"},
           {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
           {"caf\xc3\xa9 \\n", "caf\xc3\xa9 \\n"},
       })
    EXPECT_EQ(escapeControlCharacters(c.in), c.out) << c.out;
}

// The formatter has to escape the newline inside the message but still end the record with a real
// one, so the output holds exactly one line.
TEST(LogFormat, AMessageCannotStartAnotherLine) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  spdlog::logger logger("test", sink);
  logger.set_formatter(escapingFormatter("[%l] %v"));
  logger.warn("[realtime] disconnected: {}", "bye\n[error] forged line");
  EXPECT_EQ(out.str(), "[warning] [realtime] disconnected: bye\\n[error] forged line\n");
}

}  // namespace
}  // namespace gym
