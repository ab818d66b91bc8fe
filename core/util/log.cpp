/*
 * Escapes control characters in log messages by taking over spdlog's message flag. Once the
 * pattern is installed, spdlog calls EscapedMessage for the message part of a line, and that
 * passes the payload through escapeControlChars. The rest of the pattern is formatted by spdlog as
 * usual.
 */
#include "util/log.hpp"

#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

namespace gym {

std::string escapeControlChars(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The zero used past the end fits none of the sequence tests below, so a sequence cut short is
    // copied as it is.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // C1 controls (U+0080..U+009F, NEL among them).
      out += "\\u00";
      out += hex[next >> 4];
      out += hex[next & 0xf];
      ++i;
    } else if (c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) {
      out += third == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string escaped = escapeControlChars(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  // spdlog clones a formatter to give sinks their own copy; this one has no state to carry over.
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

}  // namespace

void useEscapedLogPattern(const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // A custom handler for 'v' takes the place of the plain message.
  formatter->add_flag<EscapedMessage>('v').set_pattern(pattern);
  spdlog::set_formatter(std::move(formatter));
}

}  // namespace gym
