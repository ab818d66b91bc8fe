// Plain platform services kept in the configuration directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.hpp"

using namespace gym::platform;
namespace fs = std::filesystem;

namespace {
fs::path freshDir() {
  // Must be a writable array, because mkdtemp fills in the X characters in place.
  char tmpl[] = "/tmp/gym-platform-test-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(PlatformFiles, PreferencesSurviveAReopenAndCorruptFilesReadEmpty) {
  auto dir = freshDir();
  // The sub directory does not exist yet, so the first set() has to create it.
  auto file = dir / "sub" / "preferences.json";
  {
    PreferenceFile prefs(file);
    EXPECT_FALSE(prefs.get("theme"));
    prefs.set("theme", "dark");
    prefs.set("lang", "it");
    prefs.erase("lang");
  }
  // Opened after the first object is gone, so the values can only have come from the file.
  PreferenceFile again(file);
  EXPECT_EQ(again.get("theme"), "dark");
  EXPECT_FALSE(again.get("lang"));
  EXPECT_EQ(modeOf(file), 0600u);

  std::ofstream(file) << "{ not json";
  PreferenceFile corrupt(file);
  EXPECT_FALSE(corrupt.get("theme"));
  corrupt.set("theme", "light");  // replaces the unreadable file
  // A third object reads the file again, which proves that the new value replaced the broken text
  // on disk.
  EXPECT_EQ(PreferenceFile(file).get("theme"), "light");

  // A file nested deeper than any real one reads empty instead of exhausting the stack.
  std::ofstream(file) << "{\"theme\":" << std::string(200000, '[') << std::string(200000, ']') << "}";
  EXPECT_FALSE(PreferenceFile(file).get("theme"));
  // Unclosed as well as deep. The secret store has to treat such a file as empty too, without an
  // exception.
  std::ofstream(dir / "secrets.json") << std::string(200000, '{');
  EXPECT_FALSE(FileSecretStore(dir / "secrets.json").get("session"));
  fs::remove_all(dir);
}

TEST(PlatformFiles, SecretsFileIsOwnerOnly) {
  auto root = freshDir();
  ::chmod(root.c_str(), 0755);
  // The parent was opened up to 0755 above, so the 0700 found on config below has to come from the
  // store and not from its surroundings.
  auto dir = root / "config";
  FileSecretStore secrets(dir / "secrets.json");
  EXPECT_FALSE(secrets.get("session"));
  secrets.set("session", "{\"access_token\":\"t\"}");
  EXPECT_EQ(secrets.get("session"), "{\"access_token\":\"t\"}");
  EXPECT_EQ(modeOf(dir / "secrets.json"), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  secrets.erase("session");
  EXPECT_FALSE(secrets.get("session"));
  fs::remove_all(root);
}

TEST(PlatformFiles, AtomicWriterReplacesAndKeepsNoTemporaries) {
  auto dir = freshDir();
  AtomicFileWriter w;
  w.writeText(dir / "members.csv", "first");
  // The second write has to replace the first text, not add to it.
  w.writeText(dir / "members.csv", "name;dues\nAna;10\n");
  std::ifstream in(dir / "members.csv");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "name;dues\nAna;10\n");
  // One directory entry in all: a temporary file left behind by either write would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // Unlike the two stores, the writer does not create missing directories and reports the failure
  // by throwing.
  EXPECT_THROW(w.writeText(dir / "missing-dir" / "x.csv", "x"), std::runtime_error);
  fs::remove_all(dir);
}

TEST(PlatformFiles, PercentDecoding) {
  EXPECT_EQ(percentDecode("%2Ftmp%2Fmy%20file.csv"), "/tmp/my file.csv");
  EXPECT_EQ(percentDecode("plain"), "plain");
  // Three escapes give the three UTF-8 bytes of the euro sign, and lower-case hex digits are
  // accepted.
  EXPECT_EQ(percentDecode("%e2%82%ac"), "\xe2\x82\xac");
  // An escape that is cut off or holds a non-hex character throws instead of passing through as
  // text.
  for (const char* bad : {"%", "%2", "%zz", "a%g0"}) EXPECT_THROW(percentDecode(bad), std::invalid_argument) << bad;
}
