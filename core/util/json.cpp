#include "util/json.hpp"

#include <string>

namespace gym {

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
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

namespace {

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
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace gym
