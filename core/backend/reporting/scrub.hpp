#pragma once
// Scrubbing of everything the error reporter sends: tokens, API keys,
// authorisation credentials and e-mail addresses become "[redacted]"; user
// data is reduced to the id; request bodies, headers and queries are dropped.
#include <string>

#include <nlohmann/json.hpp>

namespace gym::backend::reporting {

using Json = nlohmann::json;

inline constexpr const char* kRedacted = "[redacted]";
inline constexpr int kScrubMaxDepth = 6;

// JSON Web Tokens, publishable/secret API keys, Bearer/Basic credentials and
// e-mail addresses, in that order.
std::string scrubSecrets(const std::string& text);
// Texts scrubbed; objects and lists at depth 6 or deeper become "[redacted]".
Json scrubDeep(const Json& value, int depth = 0);
Json scrubBreadcrumb(const Json& breadcrumb);
Json scrubEvent(const Json& event);
// Everything from the first '?' or '#' removed.
std::string stripQueryAndFragment(const std::string& url);

}  // namespace gym::backend::reporting
