/*
 * Fills sixteen bytes from libsodium, stamps the UUID version and variant bits over them and
 * prints the result as hex with dashes.
 */
#include "db/ids.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace gym::db {

std::string newId() {
  // The static runs sodium_init once per process; it returns 1 when already initialised, so only a
  // negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("the cryptographic random source is unavailable");
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10xx
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace gym::db
