#pragma once
// The web view's files, compiled into the executable: a read-only table from
// URL path to brotli-compressed bytes with an open-addressing hash index, so a
// lookup costs one hash and (almost always) one comparison. Files are
// decompressed on every request; nothing is read from disk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gym::host {

struct AssetEntry {
  const char* path;
  const unsigned char* data;  // brotli stream
  std::size_t size;
};

// FNV-1a; the generator uses the same function to lay out the index.
constexpr std::uint64_t assetPathHash(std::string_view path) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct AssetTable {
  const AssetEntry* entries;
  std::size_t count;
  const std::uint32_t* slots;  // entry index + 1; 0 marks an empty slot
  std::size_t slotCount;       // power of two, larger than count

  const AssetEntry* find(std::string_view path) const;
};

// An answer for one request of the page.
struct ServedAsset {
  std::string path;  // the asset actually served (after the fallback)
  std::string mime;
  std::string body;  // decompressed bytes
  bool fallback = false;
};

// MIME type from a path's extension.
std::string mimeForPath(std::string_view path);

// Decompresses one brotli stream; nullopt when it is corrupt.
std::optional<std::string> brotliDecompress(const unsigned char* data, std::size_t size);

// Serves a request path (query and fragment ignored): the asset itself, or
// "/index.html" for any path the table does not hold (client-side routes).
// nullopt only when the table has no application page at all.
std::optional<ServedAsset> serveAsset(const AssetTable& table, std::string_view requestPath);

// The view's table, generated at build time from the built view.
const AssetTable& viewAssets();

}  // namespace gym::host
