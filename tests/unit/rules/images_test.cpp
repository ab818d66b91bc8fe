// Picture rules: the logo's drawn size, the PNG header check and the base64
// the page sends pictures in.
#include <gtest/gtest.h>

#include "rules/images.hpp"

namespace gym::rules {
namespace {

// The longer side becomes max and the other is rounded: 1000 × 512 / 3000 is 170.67, so 171. A
// side that would round to 0 is kept at 1, but an empty 0x0 picture stays as it is.
TEST(FitWithin, ScalesOnlyWhatIsLargerAndNeverToZero) {
  struct Case {
    int w, h, max;
    Size expected;
  } cases[] = {
      {3000, 1000, 512, {512, 171}}, {400, 300, 512, {400, 300}}, {10000, 1, 512, {512, 1}},
      {1, 10000, 512, {1, 512}},     {512, 512, 512, {512, 512}}, {0, 0, 512, {0, 0}},
      {1000, 999, 100, {100, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(fitWithin(c.w, c.h, c.max), c.expected) << c.w << "x" << c.h;
}

TEST(PngSize, ReadsTheHeaderAndRefusesAnythingElse) {
  // The explicit length is required because the literal contains zero bytes, and the string would
  // otherwise end at the first one.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x02\0\0\0\0\xab", 24);
  EXPECT_EQ(pngSize(png), (Size{512, 171}));
  // One byte short of the full height field.
  EXPECT_FALSE(pngSize(png.substr(0, 23)));
  std::string jpeg = png;
  jpeg[1] = 'J';
  EXPECT_FALSE(pngSize(jpeg));
  std::string zero = png;
  zero[18] = zero[19] = '\0';
  EXPECT_FALSE(pngSize(zero)) << "a zero width";
  EXPECT_FALSE(pngSize(std::string(24, '\0')));
}

// Padding may be left out entirely but not in part: "TWE" decodes, "TQ=" does not.
TEST(DecodeBase64, DecodesStandardTextAndRefusesMalformedInput) {
  EXPECT_EQ(decodeBase64(""), "");
  EXPECT_EQ(decodeBase64("TWFu"), "Man");
  EXPECT_EQ(decodeBase64("TWE="), "Ma");
  EXPECT_EQ(decodeBase64("TQ=="), "M");
  EXPECT_EQ(decodeBase64("TWE"), "Ma");
  EXPECT_EQ(decodeBase64("/+8="), "\xff\xef");
  for (const char* bad : {"T", "TQ=", "TW-u", "TW u", "TWFu=", "====", "TQ==TQ=="})
    EXPECT_FALSE(decodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace gym::rules
