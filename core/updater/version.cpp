/*
 * Parses semantic versions and orders them by precedence. Parsing peels the text from the outside
 * in, first a leading "v", then build metadata, then the pre-release part, until three plain
 * numbers remain. Comparison relies on the limits that parsing enforces, so it expects versions
 * that came from the parser.
 */
#include "updater/version.hpp"

#include <cctype>

namespace gym::updater {

namespace {

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Refuses leading zeros ("0" passes, "01" does not) and more than 18 digits, so the value fits in
// 64 bits and stoull cannot throw.
std::optional<unsigned long long> number(const std::string& s) {
  if (!allDigits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
  return std::stoull(s);
}

bool validIdentifier(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and empty text gives one empty piece. The
// callers depend on this to reject stray dots.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

}  // namespace

std::optional<Version> parseVersion(const std::string& input) {
  std::string text = input;
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.erase(0, 1);
  // Build metadata goes first because it may itself contain a hyphen: in "1.2.3+a-b" the hyphen
  // starts no pre-release.
  if (auto plus = text.find('+'); plus != std::string::npos) {
    for (const auto& id : split(text.substr(plus + 1), '.'))
      if (!validIdentifier(id)) return std::nullopt;
    text.resize(plus);
  }
  Version v;
  if (auto dash = text.find('-'); dash != std::string::npos) {
    v.prerelease = split(text.substr(dash + 1), '.');
    // An all-digit identifier must also pass number(), which lets compareVersions convert it
    // without overflow; "beta.01" is refused here.
    for (const auto& id : v.prerelease)
      if (!validIdentifier(id) || (allDigits(id) && !number(id))) return std::nullopt;
    text.resize(dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

int compareVersions(const Version& a, const Version& b) {
  auto cmp = [](unsigned long long x, unsigned long long y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal numbers, the side without a pre-release is the later one: 1.2.0 is above
  // 1.2.0-beta.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const auto &x = a.prerelease[i], &y = b.prerelease[i];
    bool nx = allDigits(x), ny = allDigits(y);
    if (nx && ny) {
      // Compared as numbers, beta.2 sorts before beta.10; as text it would be the other way round.
      if (int c = cmp(std::stoull(x), std::stoull(y))) return c;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: alpha is below alpha.1.
  return cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace gym::updater
