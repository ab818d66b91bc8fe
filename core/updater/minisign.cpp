/*
 * Parses minisign public keys and signatures and checks data against them with libsodium. A caller
 * first turns text into a PublicKey and a Signature, then passes both to verifyBytes() or
 * verifyFile(). Each verification compares key ids, checks the signature over the content, then
 * checks the second signature that covers the trusted comment. Success is a normal return and
 * failure a SignatureError, so the trusted comment should be relied on only after a verify call
 * has returned.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace gym::updater {

namespace {

constexpr const char* kUntrusted = "untrusted comment:";
constexpr const char* kTrusted = "trusted comment: ";

void ensureSodium() {
  // sodium_init returns 1 when it has already run, so only a negative value is a failure and
  // repeated calls are harmless.
  if (sodium_init() < 0) throw SignatureError("the signature library could not start");
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
  return s.substr(start);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    pos = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

void checkSignature(const unsigned char* message, std::size_t size, const Signature& sig, const PublicKey& key) {
  if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.key.data()) != 0)
    throw SignatureError("signature verification failed");
}

void checkGlobal(const Signature& sig, const PublicKey& key) {
  // The second signature covers the 64 signature bytes followed directly by the comment text,
  // which ties the comment to this one signature and keeps it from being moved to another.
  std::string signed_(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_ += sig.trustedComment;
  if (crypto_sign_verify_detached(sig.globalSignature.data(), reinterpret_cast<const unsigned char*>(signed_.data()),
                                  signed_.size(), key.key.data()) != 0)
    throw SignatureError("the trusted comment does not match its signature");
}

void checkKeyId(const Signature& sig, const PublicKey& key) {
  // The id only tells which key was meant and gives a clearer error early; the proof is in the
  // signature checks that follow.
  if (sig.keyId != key.keyId) throw SignatureError("the signature was made with another key");
}

}  // namespace

std::string decodeBase64(const std::string& text) {
  ensureSodium();
  std::string clean = trim(text);
  // An upper bound for the decoded size: 56 characters reserve 45 bytes, enough for the 42 they
  // hold at most. len receives the true count.
  std::vector<unsigned char> out(clean.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_base642bin can succeed after decoding only the front of the text,
  // so the pointer must be compared with the real end.
  if (clean.empty() ||
      sodium_base642bin(out.data(), out.size(), clean.data(), clean.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != clean.data() + clean.size())
    throw SignatureError("not valid base64");
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string encodeBase64(const std::string& bytes) {
  ensureSodium();
  // The length includes a closing null byte: 42 bytes take 56 characters and need 57. The string
  // built below stops at that byte.
  std::vector<char> out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return std::string(out.data());
}

// Accepts the key file as text, the whole file in base64, or the bare key line. The first decoding
// only finds out which it is: a bare key decodes to binary that does not start with the comment
// prefix, so keyLine stays as it was and is decoded again below.
PublicKey parsePublicKey(const std::string& text) {
  std::string keyLine = trim(text);
  // The whole key file, base64-encoded, or as text: take its key line.
  if (!startsWith(keyLine, kUntrusted)) {
    std::string decoded;
    try {
      decoded = decodeBase64(keyLine);
    } catch (const SignatureError&) {
      throw SignatureError("the update public key is not valid");
    }
    if (startsWith(decoded, kUntrusted)) keyLine = decoded;
  }
  if (startsWith(keyLine, kUntrusted)) {
    auto ls = lines(keyLine);
    if (ls.size() < 2) throw SignatureError("the update public key is not valid");
    keyLine = trim(ls[1]);
  }
  std::string raw;
  try {
    raw = decodeBase64(keyLine);
  } catch (const SignatureError&) {
    throw SignatureError("the update public key is not valid");
  }
  // 42 bytes are two for the algorithm, eight for the key id and 32 for the key. The marker is
  // "Ed" for a key even when its signatures are prehashed.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') throw SignatureError("the update public key is not valid");
  PublicKey key;
  std::memcpy(key.keyId.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

Signature parseSignature(const std::string& input) {
  std::string text = trim(input);
  // Text that does not start with the comment line is taken as the whole signature file in base64.
  if (!startsWith(text, kUntrusted)) {
    try {
      text = decodeBase64(text);
    } catch (const SignatureError&) {
      throw SignatureError("the signature is not in the expected format");
    }
  }
  auto ls = lines(text);
  // The order is fixed: untrusted comment, signature, trusted comment, global signature.
  if (ls.size() != 4 || !startsWith(ls[0], kUntrusted) || !startsWith(ls[2], kTrusted))
    throw SignatureError("the signature is not in the expected format");
  Signature sig;
  std::string raw;
  std::string global;
  try {
    raw = decodeBase64(ls[1]);
    global = decodeBase64(ls[3]);
  } catch (const SignatureError&) {
    throw SignatureError("the signature is not in the expected format");
  }
  // 74 bytes are two for the algorithm, eight for the key id and 64 for the signature; the global
  // signature is 64 bytes alone.
  if (raw.size() != 74 || global.size() != 64) throw SignatureError("the signature is not in the expected format");
  // The case of the second letter decides what was signed: "Ed" the content itself, "ED" its hash.
  if (raw[0] == 'E' && raw[1] == 'd')
    sig.prehashed = false;
  else if (raw[0] == 'E' && raw[1] == 'D')
    sig.prehashed = true;
  else
    throw SignatureError("unsupported signature algorithm");
  std::memcpy(sig.keyId.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  // Only the prefix is removed. The rest is not trimmed, because the global signature covers its
  // exact bytes and a lost space would make it fail.
  sig.trustedComment = ls[2].substr(std::strlen(kTrusted));
  std::memcpy(sig.globalSignature.data(), global.data(), 64);
  return sig;
}

void verifyBytes(const std::string& data, const Signature& sig, const PublicKey& key) {
  ensureSodium();
  checkKeyId(sig, key);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // Without a key and at the full 64-byte length this is the BLAKE2b hash that prehashed
    // signatures cover; a shorter digest would never match.
    crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    checkSignature(digest, sizeof digest, sig, key);
  } else {
    checkSignature(bytes, data.size(), sig, key);
  }
  checkGlobal(sig, key);
}

void verifyFile(const std::filesystem::path& file, const Signature& sig, const PublicKey& key) {
  ensureSodium();
  checkKeyId(sig, key);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SignatureError("cannot read the downloaded file");
  if (!sig.prehashed) {
    // The signature covers the plain content here, so the whole file is held in memory; the
    // prehashed form below needs only one buffer.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    checkSignature(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sig, key);
  } else {
    crypto_generichash_state state;
    // The digest length given here is part of the hash and must equal the one passed to the final
    // call.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(1 << 16);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last read usually comes up short and sets the fail state, yet its bytes count: 100,000
      // bytes arrive as 65,536 and then 34,464.
      auto got = in.gcount();
      if (got > 0)
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(got));
    }
    // Reaching the end also sets the fail bit, so only bad() tells a real read error from a normal
    // finish.
    if (in.bad()) throw SignatureError("cannot read the downloaded file");
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    checkSignature(digest, sizeof digest, sig, key);
  }
  checkGlobal(sig, key);
}

}  // namespace gym::updater
