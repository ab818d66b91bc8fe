/*
 * Checks signature parsing and verification for release archives, in the plain and the pre-hashed
 * algorithm. A public key and a signature are parsed from text first, then applied to bytes in
 * memory or to a file, and refusals arrive as SignatureError. Two tests sign with a helper key;
 * the last uses the real command-line tool, so the helper and the parser can't merely agree with
 * each other.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support.hpp"
#include "support/temp_dir.hpp"
#include "updater/minisign.hpp"

namespace gym::updater {
namespace {

using test::SigningKey;

TEST(Minisign, VerifiesBothAlgorithmsAndRefusesEveryTamperedPart) {
  const SigningKey key(1);
  const SigningKey otherKey(2);
  // Shares the id 1 with key but must hold a different key pair: the id comparison lets it
  // through, and only the signature check can refuse it.
  const SigningKey sameIdOtherKey(1);
  const std::string data = "release archive bytes\n";
  for (bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed ? "pre-hashed" : "plain");
    const auto pk = parsePublicKey(key.publicKey());
    const std::string good = key.sign(data, prehashed);
    EXPECT_NO_THROW(verifyBytes(data, parseSignature(good), pk));
    // The manifest carries the signature file base64-encoded.
    EXPECT_NO_THROW(verifyBytes(data, parseSignature(encodeBase64(good)), pk));

    std::string changed = data;
    // Flips one bit, turning "release" into "reldase" at the same length.
    changed[3] ^= 1;
    std::string altered = good;
    // The signature over the data stays valid here, so only the second signature, which covers the
    // trusted comment, can expose the change.
    altered.replace(altered.find("timestamp:1"), 11, "timestamp:2");
    struct Case {
      const char* name;
      std::string data;
      std::string signature;
      std::string message;
    };
    const Case cases[] = {
        {"one byte changed", changed, good, "signature verification failed"},
        {"another key", data, otherKey.sign(data, prehashed), "another key"},
        {"another key with the same id", data, sameIdOtherKey.sign(data, prehashed), "verification failed"},
        {"signature of another file", data, key.sign("another file", prehashed), "verification failed"},
        {"trusted comment altered", data, altered, "trusted comment"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      try {
        verifyBytes(c.data, parseSignature(c.signature), pk);
        ADD_FAILURE() << "accepted";
      } catch (const SignatureError& e) {
        // The message is compared as well, so a case refused for the wrong reason still fails.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
  }
}

TEST(Minisign, RefusesMalformedKeysAndSignatures) {
  const SigningKey key;
  const std::string good = key.sign("x", true);
  // Returns line n counted from 0: untrusted comment, signature, trusted comment, then the
  // signature over it. Without a final newline, npos - pos is a huge count and substr stops at the
  // end of the text.
  auto line = [&](int n) {
    std::size_t pos = 0;
    for (int i = 0; i < n; ++i) pos = good.find('\n', pos) + 1;
    return good.substr(pos, good.find('\n', pos) - pos);
  };
  std::string unknownAlgorithm = decodeBase64(line(1));
  // The second algorithm letter, "ED" becoming "Ex"; length and encoding stay valid.
  unknownAlgorithm[1] = 'x';
  // Cutting 4 base64 characters removes 3 bytes, so the short signature still decodes and must be
  // refused for its length.
  const std::string badSignatures[] = {
      "",
      "not base64 at all!",
      "untrusted comment: x\n" + line(1) + "\n",                                       // too few lines
      "untrusted comment: x\n" + line(1) + "\ncomment: x\n" + line(3) + "\n",          // no trusted comment
      "untrusted comment: x\n" + line(1).substr(4) + "\n" + line(2) + "\n" + line(3),  // short signature
      "untrusted comment: x\n" + encodeBase64(unknownAlgorithm) + "\n" + line(2) + "\n" + line(3),
  };
  for (const auto& s : badSignatures) EXPECT_THROW(parseSignature(s), SignatureError) << s;
  // "RWQ=" decodes to just "Ed". The third key has 32 bytes instead of 42; the last has the right
  // length but an unknown algorithm.
  const std::string badKeys[] = {"", "RWQ=", encodeBase64("Ed" + std::string(30, 'k')),
                                 encodeBase64("Xx" + std::string(40, 'k'))};
  for (const auto& k : badKeys) EXPECT_THROW(parsePublicKey(k), SignatureError) << k;
}

// Signatures made by the real signing tool (as the release tooling makes them).
TEST(Minisign, AcceptsTheSigningToolsFilesBothAlgorithms) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  test::TempDir dir;
  const auto d = dir.path().string();
  // -W creates the key without a password, so no prompt stalls the test.
  ASSERT_EQ(std::system(("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key >/dev/null").c_str()), 0);
  test::writeAll(dir.path() / "a.tar.gz", "archive body");
  ASSERT_EQ(std::system(("minisign -S -s " + d + "/k.key -m " + d + "/a.tar.gz -x " + d +
                         "/pre.minisig -t 'gym-desktop 1.0.1' >/dev/null")
                            .c_str()),
            0);
  // -l asks for the plain algorithm; the call above relies on the tool pre-hashing by default.
  ASSERT_EQ(
      std::system(
          ("minisign -S -l -s " + d + "/k.key -m " + d + "/a.tar.gz -x " + d + "/plain.minisig >/dev/null").c_str()),
      0);
  // The public key as the build setting holds it: the key file, base64-encoded.
  const auto pk = parsePublicKey(encodeBase64(test::readAll(dir.path() / "k.pub")));
  const auto pre = parseSignature(encodeBase64(test::readAll(dir.path() / "pre.minisig")));
  const auto plain = parseSignature(test::readAll(dir.path() / "plain.minisig"));
  EXPECT_TRUE(pre.prehashed);
  EXPECT_FALSE(plain.prehashed);
  EXPECT_EQ(pre.trustedComment, "gym-desktop 1.0.1");
  EXPECT_NO_THROW(verifyFile(dir.path() / "a.tar.gz", pre, pk));
  EXPECT_NO_THROW(verifyFile(dir.path() / "a.tar.gz", plain, pk));
  // Same length, one letter changed, so a size comparison alone wouldn't notice.
  test::writeAll(dir.path() / "a.tar.gz", "archive bodY");
  EXPECT_THROW(verifyFile(dir.path() / "a.tar.gz", pre, pk), SignatureError);
  EXPECT_THROW(verifyFile(dir.path() / "a.tar.gz", plain, pk), SignatureError);
}

}  // namespace
}  // namespace gym::updater
