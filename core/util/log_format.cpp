/*
 * Provides control-character escaping for plain strings and for the message part of an spdlog
 * pattern. Both go through one template that hands its output piece by piece to a callback, so the
 * formatter writes directly into spdlog's buffer without building a string first.
 */
#include "util/log_format.hpp"

#include <spdlog/pattern_formatter.h>

namespace gym {

namespace {

template <class Out>
void appendEscaped(std::string_view text, Out&& append) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    // With a signed char, UTF-8 bytes would compare as negative and be escaped; unsigned, they
    // pass unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      append(std::string_view(&c, 1));
    } else if (c == '\n') {
      append("\\n");
    } else if (c == '\r') {
      append("\\r");
    } else if (c == '\t') {
      append("\\t");
    } else {
      // 0x1b splits into 1 and 11 and is written as \x1b.
      const char esc[] = {'\\', 'x', kHex[u >> 4], kHex[u & 15]};
      append(std::string_view(esc, sizeof esc));
    }
  }
}

class EscapedMessage : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    appendEscaped(std::string_view(msg.payload.data(), msg.payload.size()),
                  [&dest](std::string_view s) { dest.append(s.data(), s.data() + s.size()); });
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(text, [&out](std::string_view s) { out.append(s); });
  return out;
}

std::unique_ptr<spdlog::formatter> escapingFormatter(const std::string& pattern) {
  std::string escaped;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      // Copying two characters at a time keeps "%%v" a literal percent sign followed by v, while
      // "%v" becomes "%*".
      escaped += pattern[i + 1] == 'v' ? "%*" : pattern.substr(i, 2);
      ++i;
    } else {
      escaped += pattern[i];
    }
  }
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag is added first, because set_pattern looks up custom flags as it compiles the pattern.
  formatter->add_flag<EscapedMessage>('*').set_pattern(escaped);
  return formatter;
}

}  // namespace gym
