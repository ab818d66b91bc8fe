/*
 * Answers page requests from the compiled table: serveAsset strips the path, finds the entry, or
 * the application page in its place, and returns the decompressed body with its MIME type. The
 * index must have been filled with the same hash and the same linear probing that find uses, or
 * lookups would miss entries that exist.
 */
#include "assets/asset_table.hpp"

#include <brotli/decode.h>

#include <spdlog/spdlog.h>

namespace gym::host {

const AssetEntry* AssetTable::find(std::string_view path) const {
  if (slotCount == 0) return nullptr;
  // The mask replaces a modulo because slotCount is a power of two: with 8 slots, hash 13 starts
  // at slot 5 and goes on to 6, 7 and 0.
  const std::size_t mask = slotCount - 1;
  for (std::size_t i = assetPathHash(path) & mask, n = 0; n < slotCount; i = (i + 1) & mask, ++n) {
    std::uint32_t s = slots[i];
    // An empty slot ends the probe run, so the path is not in the table.
    if (s == 0) return nullptr;
    const AssetEntry& e = entries[s - 1];
    if (path == e.path) return &e;
  }
  return nullptr;
}

std::string mimeForPath(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
  std::string_view ext = (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
                             ? std::string_view{}
                             : path.substr(dot + 1);
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kinds[] = {
      {"html", "text/html"},       {"js", "text/javascript"},    {"mjs", "text/javascript"}, {"css", "text/css"},
      {"svg", "image/svg+xml"},    {"json", "application/json"}, {"png", "image/png"},       {"ico", "image/x-icon"},
      {"webp", "image/webp"},      {"woff2", "font/woff2"},      {"woff", "font/woff"},      {"txt", "text/plain"},
      {"map", "application/json"}, {"wasm", "application/wasm"},
  };
  for (const auto& k : kinds)
    if (k.ext == ext) return std::string(k.mime);
  return "application/octet-stream";
}

std::optional<std::string> brotliDecompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = data;
  size_t avail_in = size;
  BrotliDecoderResult r;
  do {
    uint8_t buf[65536];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what stayed unused, so the difference is what this round wrote.
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A truncated stream ends the loop asking for more input; its partial output is dropped.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serveAsset(const AssetTable& table, std::string_view requestPath) {
  std::string_view path = requestPath.substr(0, requestPath.find_first_of("?#"));
  const AssetEntry* entry = table.find(path);
  bool fallback = false;
  if (!entry) {
    if (path != "/") spdlog::debug("[assets] asset not found: {} (serving /index.html)", path);
    entry = table.find("/index.html");
    fallback = true;
    if (!entry) return std::nullopt;
  }
  auto body = brotliDecompress(entry->data, entry->size);
  if (!body) {
    spdlog::error("[assets] corrupt asset: {}", entry->path);
    return std::nullopt;
  }
  return ServedAsset{entry->path, mimeForPath(entry->path), std::move(*body), fallback};
}

}  // namespace gym::host
