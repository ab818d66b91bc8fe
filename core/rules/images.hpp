#pragma once
// Pictures the settings page uploads: the accepted types and sizes of avatars
// and gym logos, the size a logo is drawn at, and the checks the core makes on
// the bytes the page hands over (base64 on the bridge, PNG dimensions).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gym::rules {

// Avatars: "<profile id>/avatar.<ext>" in the "avatars" bucket.
inline constexpr const char* kAvatarBucket = "avatars";
inline constexpr std::size_t AVATAR_MAX_BYTES = 2097152;  // 2 MiB
// Every object name an avatar can have, whatever its type.
inline constexpr const char* kAvatarExtensions[] = {"png", "jpg", "webp"};

// Gym logos: "<gym id>/logo.png" in the "gym-logos" bucket, always a PNG.
inline constexpr const char* kLogoBucket = "gym-logos";
inline constexpr std::size_t LOGO_INPUT_MAX_BYTES = 10485760;  // 10 MiB: the file picked
inline constexpr std::size_t LOGO_MAX_BYTES = 1048576;         // 1 MiB: the PNG uploaded
inline constexpr int LOGO_MAX_SIDE = 512;

// The extension an accepted picture type is stored under ("image/png" png,
// "image/jpeg" jpg, "image/webp" webp); none for any other type.
std::optional<std::string> pictureExtension(std::string_view contentType);

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Unchanged when the longer side is at most `max` (or 0); otherwise both sides
// scaled by max / longer side, rounded, and at least 1.
Size fitWithin(int width, int height, int max = LOGO_MAX_SIDE);

// The width and height a PNG declares, or none when `bytes` is not a PNG.
std::optional<Size> pngSize(std::string_view bytes);

// Standard base64 (padding optional, no other characters); none when malformed.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace gym::rules
