#pragma once
// Semantic versions ("1.2.3", "1.2.3-beta.2", "1.2.3+build"; a leading "v" is
// allowed) and their precedence order.
#include <optional>
#include <string>
#include <vector>

namespace gym::updater {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
};

// nullopt when `text` is not a semantic version.
std::optional<Version> parseVersion(const std::string& text);

// <0, 0, >0 by precedence (build metadata ignored; a pre-release sorts before
// its release; numeric identifiers compare as numbers and before alphanumeric ones).
int compareVersions(const Version& a, const Version& b);

}  // namespace gym::updater
