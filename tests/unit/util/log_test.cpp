/*
 * Checks escapeControlChars on single strings, then the same escaping through a logger that uses
 * the global pattern. Newlines hidden in a logged value must come out as visible text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "util/log.hpp"

namespace gym {
namespace {

// Besides ASCII controls, the Unicode line breaks U+0085, U+2028 and U+2029 are escaped. One
// literal is split because "b" is a hex digit and would otherwise join the \xa8 escape.
TEST(EscapeControlCharsTest, ControlCharactersAreWrittenEscapedAndTheRestKept) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"GET /rest/v1/gyms 200", "GET /rest/v1/gyms 200"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"C:\\path\\x0a stays", "C:\\path\\x0a stays"},
      {"Ñandú café", "Ñandú café"},             // two-byte letters pass
      {"next\xc2\x85line", "next\\u0085line"},  // NEL
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c"},  // line and paragraph separators
      {"dash \xe2\x80\x94 kept", "dash \xe2\x80\x94 kept"},
      {"cut \xc2", "cut \xc2"},  // a truncated sequence is left alone
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControlChars(c.in), c.out) << c.in;
}

TEST(EscapeControlCharsTest, ALoggedValueCannotStartALineOfItsOwn) {
  // Must come before initialize_logger, which gives the logger the global formatter.
  useEscapedLogPattern("%l %v");
  std::ostringstream out;
  auto logger = std::make_shared<spdlog::logger>("escape-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  spdlog::initialize_logger(logger);
  const std::string path = "/health\ninfo [standin] POST /auth/v1/token 200";
  logger->info("[standin] GET {} {}", path, 404);
  logger->flush();
  // The registry would otherwise keep a logger whose sink refers to the local stream.
  spdlog::drop("escape-test");
  EXPECT_EQ(out.str(), "info [standin] GET /health\\ninfo [standin] POST /auth/v1/token 200 404\n");
}

}  // namespace
}  // namespace gym
