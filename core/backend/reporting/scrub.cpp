/*
 * Replaces secrets in texts and trims JSON down to what a report may carry. scrubSecrets is the
 * text step that the others build on: scrubDeep applies it through nested values, scrubBreadcrumb
 * adds rules for HTTP crumbs, and scrubEvent combines them field by field. Each function returns a
 * new value and leaves its input untouched.
 */
#include "backend/reporting/scrub.hpp"

#include <regex>

namespace gym::backend::reporting {

namespace {

// Word characters are ASCII letters, digits and the underscore.
const std::regex& jwtPattern() {
  // Needs three dot-separated parts, with at least five characters in the second and third and
  // five after "eyJ" in the first. The static is compiled once, at first use.
  static const std::regex re(R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,})");
  return re;
}
const std::regex& apiKeyPattern() {
  static const std::regex re(R"(\bsb_(?:publishable|secret)_[A-Za-z0-9_-]{8,})");
  return re;
}
const std::regex& credentialPattern() {
  // The letter pairs match the scheme word in any case. The word is part of the match, so "Basic
  // abcdef" is replaced as a whole.
  static const std::regex re(R"(\b(?:[Bb][Ee][Aa][Rr][Ee][Rr]|[Bb][Aa][Ss][Ii][Cc])\s+[A-Za-z0-9_.~+/=-]{6,})");
  return re;
}
const std::regex& emailPattern() {
  static const std::regex re(R"([A-Za-z0-9_.+-]+@[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)+)");
  return re;
}

bool isHttpCrumb(const Json& crumb) {
  auto text = [&](const char* key) -> std::string {
    return crumb.contains(key) && crumb[key].is_string() ? crumb[key].get<std::string>() : std::string();
  };
  const std::string category = text("category");
  return category == "fetch" || category == "xhr" || category == "http" || text("type") == "http";
}

}  // namespace

// Each pass works on the result of the one before. In "Bearer" followed by a JWT the token goes
// first, leaving "Bearer [redacted]"; the credential pattern then finds no match, as "[" is not
// among its characters.
std::string scrubSecrets(const std::string& text) {
  std::string out = std::regex_replace(text, jwtPattern(), kRedacted);
  out = std::regex_replace(out, apiKeyPattern(), kRedacted);
  out = std::regex_replace(out, credentialPattern(), kRedacted);
  out = std::regex_replace(out, emailPattern(), kRedacted);
  return out;
}

std::string stripQueryAndFragment(const std::string& url) {
  auto cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

// Texts are handled before the depth check, so a text at depth 6 is scrubbed but kept. Of seven
// nested lists the outer six survive and the seventh becomes the marker, which also bounds the
// recursion. Numbers, booleans and null pass unchanged.
Json scrubDeep(const Json& value, int depth) {
  if (value.is_string()) return scrubSecrets(value.get<std::string>());
  if (!value.is_object() && !value.is_array()) return value;
  if (depth >= kScrubMaxDepth) return kRedacted;
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(scrubDeep(item, depth + 1));
    return out;
  }
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = scrubDeep(it.value(), depth + 1);
  return out;
}

Json scrubBreadcrumb(const Json& breadcrumb) {
  if (!breadcrumb.is_object()) return breadcrumb;
  Json out = breadcrumb;
  if (out.contains("message") && out["message"].is_string())
    out["message"] = scrubSecrets(out["message"].get<std::string>());
  if (out.contains("data") && !out["data"].is_null()) {
    Json data = scrubDeep(out["data"]);
    // Bodies are removed just for HTTP crumbs; in others a "body" key is ordinary data. Erasing an
    // absent key does nothing.
    if (isHttpCrumb(out) && data.is_object()) {
      for (const char* key : {"body", "request_body", "response_body", "requestBody", "responseBody"}) data.erase(key);
      if (data.contains("url") && data["url"].is_string())
        data["url"] = stripQueryAndFragment(data["url"].get<std::string>());
    }
    out["data"] = data;
  }
  return out;
}

Json scrubEvent(const Json& event) {
  if (!event.is_object()) return event;
  Json out = event;
  if (out.contains("message") && out["message"].is_string())
    out["message"] = scrubSecrets(out["message"].get<std::string>());
  // Rebuilt from an empty object, so any field other than the id is dropped, including ones added
  // later.
  if (out.contains("user")) {
    Json user = Json::object();
    if (out["user"].is_object() && out["user"].contains("id") && !out["user"]["id"].is_null())
      user["id"] = out["user"]["id"];
    out["user"] = user;
  }
  if (out.contains("request")) {
    Json request = Json::object();
    // This reference points into out, so the new request is built separately and assigned only
    // after the last read.
    const Json& in = out["request"];
    if (in.is_object()) {
      if (in.contains("url") && in["url"].is_string())
        request["url"] = stripQueryAndFragment(scrubSecrets(in["url"].get<std::string>()));
      if (in.contains("method")) request["method"] = in["method"];
    }
    out["request"] = request;
  }
  if (out.contains("exception") && out["exception"].is_object() && out["exception"].contains("values") &&
      out["exception"]["values"].is_array()) {
    for (auto& v : out["exception"]["values"])
      if (v.is_object() && v.contains("value") && v["value"].is_string())
        v["value"] = scrubSecrets(v["value"].get<std::string>());
  }
  for (const char* key : {"extra", "contexts"})
    if (out.contains(key)) out[key] = scrubDeep(out[key]);
  if (out.contains("breadcrumbs")) {
    Json& crumbs = out["breadcrumbs"];
    // Accepts both a bare list and an object with a "values" list; other shapes are left alone.
    // Crumbs stored by addBreadcrumb are already scrubbed, but those a caller put in the event are
    // not.
    Json* list = crumbs.is_array()                                                                  ? &crumbs
                 : (crumbs.is_object() && crumbs.contains("values") && crumbs["values"].is_array()) ? &crumbs["values"]
                                                                                                    : nullptr;
    if (list)
      for (auto& c : *list) c = scrubBreadcrumb(c);
  }
  return out;
}

}  // namespace gym::backend::reporting
