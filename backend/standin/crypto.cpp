/*
 * Encodes, hashes and signs, with OpenSSL doing SHA-256 and HMAC and libsodium doing random bytes,
 * password hashes and constant-time comparison. Binary values travel as std::string, so a digest
 * may hold zero bytes. Jwt::sign joins the encoded header, claims and HMAC with dots; Jwt::verify
 * takes such a token apart and checks its form, algorithm, signature and expiry in that order.
 */
#include "crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <chrono>
#include <stdexcept>

#include "util/json.hpp"

namespace standin {

// Turns three bytes into four characters and writes no padding, so a tail of one byte gives two
// characters and a tail of two gives three: "M" becomes TQ, "Ma" becomes TWE.
std::string base64url(const std::string& bytes) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = b[i] << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are there. TQ gives 19, then 19 * 64
// + 16 = 1232 with 12 bits, and 1232 >> 4 = 77, which is "M"; the 4 spare bits are dropped. The
// URL-safe and the standard alphabet both work, "=" ends the input, and other characters give
// nullopt.
std::optional<std::string> base64urlDecode(const std::string& text) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-' || c == '+')
      v = 62;
    else if (c == '_' || c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

std::string sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string sha256Hex(const std::string& data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sha256(data)) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string randomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return base64url(raw);
}

std::string randomUuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Version 4 goes into the high half of byte 6 and the variant into the top two bits of byte 8,
  // so the third group starts with 4 and the fourth with 8, 9, a or b.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
  // The sizes must match first, because sodium_memcmp reads a.size() bytes from both buffers.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The returned text carries a random salt and the cost settings, so the same password hashes
// differently each time and has to be checked through verifyPassword, not with ==.
std::string hashPassword(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return out;
}

bool verifyPassword(const std::string& hash, const std::string& password) {
  if (hash.empty()) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

static std::string hmac256(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Jwt::sign(const nlohmann::json& claims) const {
  std::string input = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
  return input + "." + base64url(hmac256(secret_, input));
}

Jwt::Result Jwt::verify(const std::string& token) const {
  Result r;
  size_t a = token.find('.');
  size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos || token.find('.', b + 1) != std::string::npos) {
    r.error = "token is malformed";
    return r;
  }
  auto header = base64urlDecode(token.substr(0, a));
  auto payload = base64urlDecode(token.substr(a + 1, b - a - 1));
  auto sig = base64urlDecode(token.substr(b + 1));
  if (!header || !payload || !sig) {
    r.error = "token is malformed";
    return r;
  }
  nlohmann::json h = gym::parseJsonOrDiscarded(*header);
  // The algorithm is fixed here, so a token cannot pick another one, such as none, through its
  // header.
  if (!h.is_object() || h.value("alg", "") != "HS256") {
    r.error = "signing method is not HS256";
    return r;
  }
  // The HMAC covers the received text up to the second dot, not a re-encoded copy, since other
  // spacing or key order would change the bytes.
  std::string expected = hmac256(secret_, token.substr(0, b));
  if (expected.size() != sig->size() || sodium_memcmp(expected.data(), sig->data(), expected.size()) != 0) {
    r.error = "signature is invalid";
    return r;
  }
  nlohmann::json c = gym::parseJsonOrDiscarded(*payload);
  if (!c.is_object()) {
    r.error = "token is malformed";
    return r;
  }
  if (c.contains("exp")) {
    // A token is expired from the very second exp names: exp 1000 passes at 999 and fails at 1000.
    // An exp that is not a number counts as expired, and a token without exp skips this check.
    if (!c["exp"].is_number() || c["exp"].get<double>() <= static_cast<double>(nowSeconds())) {
      r.error = "token is expired";
      r.expired = true;
      return r;
    }
  }
  r.claims = std::move(c);
  return r;
}

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace standin
