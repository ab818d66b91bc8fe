/*
 * Checks and measures pictures from raw text and bytes, without decoding any pixels. The functions
 * are independent of each other and report unusable input by returning no value.
 */
#include "rules/images.hpp"

#include <algorithm>
#include <cmath>

namespace gym::rules {

std::optional<std::string> pictureExtension(std::string_view contentType) {
  if (contentType == "image/png") return "png";
  if (contentType == "image/jpeg") return "jpg";
  if (contentType == "image/webp") return "webp";
  return std::nullopt;
}

Size fitWithin(int width, int height, int max) {
  const int longer = std::max(width, height);
  if (longer <= max || longer == 0) return {width, height};
  const double scale = static_cast<double>(max) / longer;
  // A very thin picture would otherwise lose a side: 2000 x 1 with max 512 has scale 0.256, and
  // 0.256 rounds to 0, so the height is raised to 1.
  auto side = [scale](int v) { return std::max(1, static_cast<int>(std::lround(v * scale))); };
  return {side(width), side(height)};
}

std::optional<Size> pngSize(std::string_view bytes) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  // Signature, then the first chunk, which must be IHDR: length, type, width, height.
  if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  const std::uint32_t w = be32(16), h = be32(20);
  // The upper bound keeps both casts to int within range.
  if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) return std::nullopt;
  return Size{static_cast<int>(w), static_cast<int>(h)};
}

std::optional<std::string> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // At most two "=" signs are taken off the end; a third stays in the range and fails as an
  // invalid character.
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
  if (text.size() % 4 != 0 && end != text.size()) return std::nullopt;  // padded, but not to a whole quad
  // One character left over after whole quads carries 6 bits, too few for a byte.
  if (end % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int v = value(text[i]);
    if (v < 0) return std::nullopt;
    // For "TWE=" the values 19, 22 and 4 give 12 bits after two characters, which emits 77 ("M")
    // and keeps 4, then 10 bits, which emits 97 ("a"). Older bits shifted out of the 32-bit
    // accumulator were already emitted.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace gym::rules
