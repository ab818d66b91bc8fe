#pragma once
// URL pieces the client needs: parsing a base address, percent-encoding every
// value that goes into a path or a query.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gym::backend {

struct Url {
  std::string scheme;  // "http", "https", "ws", "wss"
  std::string host;    // without brackets for IPv6
  std::string port;    // always set (default for the scheme when absent)
  std::string target;  // path + query, at least "/"
  bool secure() const { return scheme == "https" || scheme == "wss"; }
};

// Parses an absolute http(s)/ws(s) URL; nullopt when it is not one.
std::optional<Url> parseUrl(const std::string& text);

// Percent-encodes everything but the unreserved characters (and '/' when
// keepSlash is set, for object paths).
std::string percentEncode(const std::string& value, bool keepSlash = false);
// Decodes %XX sequences and, in query form, '+' as a space.
std::string percentDecode(const std::string& value, bool plusAsSpace = false);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// "a=1&b=2" with every name and value percent-encoded.
std::string encodeQuery(const QueryParams& params);

// Base URL without trailing slashes.
std::string trimTrailingSlashes(std::string url);

}  // namespace gym::backend
