#pragma once
// Signing, hashing and random values: HS256 tokens, SHA-256, argon2id passwords.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

std::string base64url(const std::string& bytes);
std::optional<std::string> base64urlDecode(const std::string& text);
std::string sha256(const std::string& data);  // raw digest
std::string sha256Hex(const std::string& data);
std::string randomToken(size_t bytes);  // base64url of random bytes
std::string randomUuid();
bool constantTimeEquals(const std::string& a, const std::string& b);

std::string hashPassword(const std::string& password);
bool verifyPassword(const std::string& hash, const std::string& password);

class Jwt {
 public:
  explicit Jwt(std::string secret) : secret_(std::move(secret)) {}
  std::string sign(const nlohmann::json& claims) const;
  // Returns the claims of a well-formed, correctly signed HS256 token, or an
  // error text ("expired" when only the expiry failed).
  struct Result {
    std::optional<nlohmann::json> claims;
    std::string error;
    bool expired = false;
  };
  Result verify(const std::string& token) const;

 private:
  std::string secret_;
};

long long nowSeconds();

}  // namespace standin
