/*
 * Guards nlohmann::json with a nesting check and writes JSON pieces straight into a caller's
 * string. The parse functions run the same bracket scan before the library sees the text and
 * differ only in result type and in how they report failure. The append functions add to the end
 * of the string; commas and enclosing brackets between pieces are left to the caller.
 */
#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace gym {

// Counts open brackets outside strings in one pass, without recursion. With maxDepth 2, the text
// "[[[" returns offset 2. Bracket kinds are not matched against each other; that is left to the
// parser.
std::size_t jsonDepthExceededAt(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return i;
        break;
      case ']':
      case '}':
        // In malformed text such as "]][" the unsigned count would otherwise wrap around and the
        // last bracket be reported as too deep.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

namespace {

// Throws the library's own exception type, so one catch covers both bad syntax and excessive
// depth. The reported position counts from 1.
void checkDepth(std::string_view text, std::size_t maxDepth) {
  const auto at = jsonDepthExceededAt(text, maxDepth);
  if (at != std::string_view::npos)
    throw nlohmann::json::parse_error::create(101, at + 1,
                                              "JSON nested deeper than " + std::to_string(maxDepth) + " levels",
                                              nullptr);
}

}  // namespace

nlohmann::json parseJson(std::string_view text, std::size_t maxDepth) {
  checkDepth(text, maxDepth);
  return nlohmann::json::parse(text);
}

nlohmann::ordered_json parseOrderedJson(std::string_view text, std::size_t maxDepth) {
  checkDepth(text, maxDepth);
  return nlohmann::ordered_json::parse(text);
}

nlohmann::json parseJsonOrDiscarded(std::string_view text, std::size_t maxDepth) {
  if (jsonDepthExceededAt(text, maxDepth) != std::string_view::npos)
    return nlohmann::json(nlohmann::json::value_t::discarded);
  // The false switches exceptions off, so a syntax error also comes back as a discarded value.
  return nlohmann::json::parse(text, nullptr, false);
}

// ---- JSON text, piece by piece ----

void appendJson(std::string& out, const nlohmann::json& value) {
  nlohmann::detail::serializer<nlohmann::json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                      nlohmann::json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

// The length of the valid UTF-8 sequence at `p` (a byte of 0x80 or above);
// 0 when it is not one (overlong, a surrogate, past U+10FFFF or cut short).
static std::size_t utf8Length(const unsigned char* p, std::size_t left) {
  const unsigned char b = p[0];
  std::size_t length = 0;
  unsigned code = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes from 0xF5 up would pass U+10FFFF, so
  // the lead-byte ranges leave them out.
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    code = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    code = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    code = b & 0x07u;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((p[k] & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    code = (code << 6) | (p[k] & 0x3Fu);
  }
  // The lead byte alone cannot rule these out: ED A0 80 is well formed bit by bit but decodes to
  // 0xD800, a surrogate.
  if (length == 3 && (code < 0x800 || (code >= 0xD800 && code < 0xE000))) return 0;
  if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
  return length;
}

// Text that is not valid UTF-8 goes through the serialiser, which replaces
// the invalid bytes with U+FFFD.
void appendJsonString(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Start of the run not yet written. Bytes that need no escape are only stepped over, then
  // appended together when an escape or the end is reached.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = bytes[i];
    if (b >= 0x80) {
      const std::size_t length = utf8Length(bytes + i, n - i);
      if (length == 0) {
        // Takes back all this call wrote, opening quote included, because the serialiser writes
        // the whole string again with its own quotes.
        out.resize(start);
        appendJson(out, nlohmann::json(std::string(text)));
        return;
      }
      i += length;
      continue;
    }
    if (b >= 0x20 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + copied, i - copied);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(b));
        out += code;
      }
    }
    copied = ++i;
  }
  out.append(text.data() + copied, n - copied);
  out += '"';
}

void appendJsonNumber(std::string& out, double value) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char digits[64];
  const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void appendJsonInteger(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no terminator,
  // so the length comes from the returned end.
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace gym
