/*
 * Checks how version strings are parsed and ordered. Neighbours in an ascending list are compared
 * in both directions, other spellings of one version must compare equal, and malformed text must
 * give an empty result.
 */
#include <gtest/gtest.h>

#include "updater/version.hpp"

namespace gym::updater {
namespace {

TEST(Version, OrdersBySemanticVersionPrecedence) {
  // Each is lower than the next.
  const char* ascending[] = {"0.1.3",      "0.1.4-alpha",  "0.1.4-alpha.1", "0.1.4-alpha.beta",
                             "0.1.4-beta", "0.1.4-beta.2", "0.1.4-beta.11", "0.1.4-rc.1",
                             "0.1.4",      "0.1.10",       "0.2.0",         "1.0.0",
                             "10.0.0"};
  // Pairs such as 0.1.4 and 0.1.10, or beta.2 and beta.11, would come out reversed if numbers were
  // compared as text.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parseVersion(ascending[i]), b = parseVersion(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(compareVersions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compareVersions(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  const std::pair<const char*, const char*> equal[] = {{"1.2.3", "v1.2.3"}, {"1.2.3+build.7", "1.2.3"}};
  for (auto [a, b] : equal) EXPECT_EQ(compareVersions(*parseVersion(a), *parseVersion(b)), 0) << a << " " << b;
}

TEST(Version, RefusesWhatIsNotAVersion) {
  // Covers leading zeros, empty parts after "-", "+" or a dot, and surrounding space.
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "latest", "1.2.3+", " 1.2.3"})
    EXPECT_FALSE(parseVersion(text)) << text;
}

}  // namespace
}  // namespace gym::updater
