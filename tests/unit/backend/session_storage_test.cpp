/*
 * Checks that a session saved through PlatformSessionStorage lands in a FileSecretStore file that
 * only its owner can read, survives a reopen, and can be removed without touching other entries.
 * Each test works in its own temporary directory and deletes it at the end. File modes and raw
 * contents are read straight from disk, not through the store under test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/session_storage.hpp"

namespace gym::backend {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "sb-x-auth-token";

fs::path freshDir() {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/gym-session-test-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  // A missing path gives 0, which cannot match the 0600 or 0700 the test expects.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PlatformSessionStorage, OnlyTheUserCanReadTheSessionFile) {
  const fs::path dir = freshDir();
  const fs::path file = dir / "config" / "secrets.json";
  platform::FileSecretStore secrets(file);
  secrets.set("other", "kept");
  PlatformSessionStorage store(secrets);

  EXPECT_FALSE(store.load(kKey));
  store.save(kKey, R"({"access_token":"a"})");
  store.save(kKey, R"({"access_token":"b"})");
  EXPECT_EQ(store.load(kKey), R"({"access_token":"b"})");
  // What another run reads: the same file, through a new store.
  platform::FileSecretStore reopened(file);
  EXPECT_EQ(PlatformSessionStorage(reopened).load(kKey), R"({"access_token":"b"})");

  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir / "config"), 0700u);

  // Signing out removes the session and nothing else.
  store.remove(kKey);
  EXPECT_FALSE(store.load(kKey));
  // Searches the raw file, since load() alone could not show that the token text has really left
  // the disk.
  EXPECT_EQ(readAll(file).find("access_token"), std::string::npos);
  EXPECT_EQ(secrets.get("other"), "kept");
  store.remove(kKey);  // removing twice is harmless
  fs::remove_all(dir);
}

TEST(PlatformSessionStorage, AFailedSaveNamesTheFileNotTheToken) {
  // The directory is a file: nothing can be written and the caller logs the error.
  const fs::path dir = freshDir();
  // A regular file stands where the store needs a directory, so the save fails whatever user runs
  // the test.
  std::ofstream(dir / "blocked") << "";
  platform::FileSecretStore secrets(dir / "blocked" / "secrets.json");
  PlatformSessionStorage store(secrets);
  try {
    store.save(kKey, R"({"access_token":"tok-123","refresh_token":"ref-456"})");
    ADD_FAILURE() << "saving into a file as directory should fail";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.find("tok-123"), std::string::npos) << what;
    EXPECT_EQ(what.find("ref-456"), std::string::npos) << what;
  }
  EXPECT_FALSE(store.load(kKey));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace gym::backend
