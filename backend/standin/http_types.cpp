/*
 * Gives handlers their lookups on a request, builders for responses and the text helpers for URLs,
 * query strings and HTML. Header names are compared without regard to letter case, parameter names
 * exactly. The helpers work on bytes, keep no state, and pass malformed input through rather than
 * fail.
 */
#include "http_types.hpp"

#include <strings.h>

#include <cctype>

namespace standin {

// Names that differ only in case are equivalent, as neither sorts before the other, so a map
// ordered by this holds one entry for both.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string{} : it->second;
}

// The first of several equal names wins. A parameter given without a value returns "", which
// differs from the nullopt of an absent one.
std::optional<std::string> Request::param(const std::string& name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

void Response::setHeader(const std::string& name, const std::string& value) {
  for (auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
      // Only the value is replaced; the name keeps the spelling it was first set with.
      h.second = value;
      return;
    }
  headers.emplace_back(name, value);
}

Response Response::json(int status, const nlohmann::json& body) {
  Response r;
  r.status = status;
  // Invalid UTF-8 is replaced by U+FFFD; with the default handler dump would throw.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.setHeader("Content-Type", "application/json; charset=utf-8");
  return r;
}

Response Response::text(int status, std::string contentType, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.setHeader("Content-Type", contentType);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%4a" as 4 * 16 + 10 = 74, the letter J. An incomplete or non-hex escape stays as it is,
// so "100%" is unchanged. An encoded plus, %2B, stays a plus even when plusIsSpace is set.
std::string urlDecode(const std::string& s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::string urlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Splits before decoding, so %26 and %3D inside a value do not separate anything. "a=1&&b&c=x=y"
// gives a = "1", b = "" and c = "x=y"; empty parts are skipped, and repeated names are kept in
// order.
std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(start, amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos)
        out.emplace_back(urlDecode(part, true), "");
      else
        out.emplace_back(urlDecode(part.substr(0, eq), true), urlDecode(part.substr(eq + 1), true));
    }
    start = amp + 1;
  }
  return out;
}

// Goes through the input once, so the "&" of an inserted entity is not escaped again. Both quote
// characters are covered, which attribute values need.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Splits at sep only outside parentheses and double quotes: a,b(c,d),"e,f" gives three pieces.
// Quotes and backslashes stay in the pieces, and empty input gives one empty piece.
std::vector<std::string> splitTopLevel(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // The escaped character is copied along with its backslash, so \" does not close the quoted
      // part.
      if (c == '\\' && i + 1 < s.size()) {
        cur.push_back(c);
        cur.push_back(s[++i]);
        continue;
      }
      if (c == '"') quoted = false;
      cur.push_back(c);
      continue;
    }
    if (c == '"')
      quoted = true;
    else if (c == '(')
      ++depth;
    else if (c == ')')
      --depth;
    if (c == sep && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  out.push_back(cur);
  return out;
}

}  // namespace standin
