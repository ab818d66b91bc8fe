/*
 * Splits absolute URLs into the pieces a connection needs and encodes or decodes text for paths
 * and queries. parseUrl fills in a default port and target, so its callers need not handle missing
 * ones; encodeQuery builds on percentEncode. The functions share no state.
 */
#include "backend/url.hpp"

#include <cctype>

namespace gym::backend {

// The scheme is matched in any case and stored in lower case. With "h:8443?a=1#b" after the
// scheme, the host is "h", the port "8443" and the target "/?a=1".
std::optional<Url> parseUrl(const std::string& text) {
  Url url;
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  for (std::size_t i = 0; i < sep; ++i)
    url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") return std::nullopt;
  std::size_t rest = sep + 3;
  std::size_t end = text.find_first_of("/?#", rest);
  std::string authority = text.substr(rest, end == std::string::npos ? std::string::npos : end - rest);
  // User information before the host is refused, not stripped.
  if (authority.find('@') != std::string::npos) return std::nullopt;
  if (authority.empty()) return std::nullopt;
  // Brackets separate the colons of an IPv6 host from the one before the port: "[a::b]:81" gives
  // host "a::b" and port "81".
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    url.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      url.port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      url.host = authority.substr(0, colon);
      url.port = authority.substr(colon + 1);
    } else {
      url.host = authority;
    }
  }
  if (url.host.empty()) return std::nullopt;
  for (char c : url.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  // Also covers a colon with nothing after it, as in "h:".
  if (url.port.empty()) url.port = url.secure() ? "443" : "80";
  if (end == std::string::npos) {
    url.target = "/";
  } else {
    url.target = text.substr(end);
    auto hash = url.target.find('#');
    if (hash != std::string::npos) url.target.erase(hash);
    // The fragment is cut first, so a target that was only a fragment is empty here and becomes
    // "/".
    if (url.target.empty() || url.target[0] != '/') url.target = "/" + url.target;
  }
  return url;
}

std::string percentEncode(const std::string& value, bool keepSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  // The unsigned type keeps both hex indexes within 0 to 15 for bytes above 127; the two UTF-8
  // bytes of "é" become "%C3%A9".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Malformed sequences are copied as they stand: "%4" and "%zz" stay unchanged, while "%41" becomes
// "A". The result is raw bytes and may contain a zero byte.
std::string percentDecode(const std::string& value, bool plusAsSpace) {
  std::string out;
  out.reserve(value.size());
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '%' && i + 2 < value.size()) {
      int hi = hexval(value[i + 1]), lo = hexval(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusAsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::string encodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Each pair adds at least "=", so out is empty only before the first one, even if a name is
    // empty. A pair of "a&b" and "1 2" gives "a%26b=1%202".
    if (!out.empty()) out += '&';
    out += percentEncode(name);
    out += '=';
    out += percentEncode(value);
  }
  return out;
}

// Removes all of them, so a text of slashes alone becomes empty.
std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace gym::backend
