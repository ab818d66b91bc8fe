#pragma once
// Verification of signatures in the minisign format.
//
// A public key is "Ed" + 8-byte key id + 32-byte Ed25519 key, base64 encoded
// (optionally as the whole key file: an untrusted comment line, then that
// line). A signature file has four lines: "untrusted comment: ...", base64 of
// algorithm ("Ed": the file itself is signed; "ED": its BLAKE2b-512 digest is
// signed) + key id + 64-byte signature, "trusted comment: ...", and base64 of
// the global signature over the signature bytes followed by the trusted
// comment. The manifest carries the signature file base64-encoded as a whole.
#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace gym::updater {

// Every refusal of a key or a signature.
class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PublicKey {
  std::array<unsigned char, 8> keyId{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<unsigned char, 8> keyId{};
  std::array<unsigned char, 64> signature{};
  std::string trustedComment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> globalSignature{};
};

// Both throw SignatureError on malformed input.
PublicKey parsePublicKey(const std::string& text);
// Accepts the signature file's text, or that text base64-encoded.
Signature parseSignature(const std::string& text);

// Verifies `file` against `sig` and `key`: key ids equal, the file's
// signature (plain or pre-hashed, read in pieces) and the global signature
// over the trusted comment. Throws SignatureError when anything fails.
void verifyFile(const std::filesystem::path& file, const Signature& sig, const PublicKey& key);
// The same for bytes in memory.
void verifyBytes(const std::string& data, const Signature& sig, const PublicKey& key);

// Standard base64 (with padding); throws SignatureError on bad input.
std::string decodeBase64(const std::string& text);
std::string encodeBase64(const std::string& bytes);

}  // namespace gym::updater
