/*
 * Runs the updater's install step on real folders and archives in a temporary directory: swapping
 * in a new version, refusing harmful archives, and deciding which folders may be updated. The
 * tests lay down version 1.0.0 first and judge the outcome mostly from disk: the version file
 * tells which tree is in place, and a listing of the parent folder shows what else was left there.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "support/temp_dir.hpp"
#include "updater/install.hpp"

namespace gym::updater {
namespace {

namespace fs = std::filesystem;
using test::Entry;

// Everything beside the installation folder, by name.
std::vector<std::string> besideRoot(const fs::path& root) {
  // The root itself is listed too. Directory order is unspecified, so the names are sorted to
  // compare with a fixed list.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root.parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Install, SwapsTheNewTreeInAndKeepsThePreviousUntilItStarted) {
  test::TempDir dir;
  const fs::path root = dir.path() / "opt/quorvin-gym-desktop";
  test::installVersion(root, "1.0.0");
  test::writeTarGz(dir.path() / "u.tar.gz", test::installedTree("2.0.0"));

  installArchive(dir.path() / "u.tar.gz", root, 1 << 20);
  EXPECT_EQ(test::readAll(root / "share/quorvin-gym-desktop/version"), "2.0.0");
  EXPECT_EQ(fs::read_symlink(root / "share/quorvin-gym-desktop/current"), "version");
  EXPECT_TRUE((fs::status(root / kExecutable).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(test::readAll(previousVersionPath(root) / "share/quorvin-gym-desktop/version"), "1.0.0");
  // The exact list also catches an unpacking folder left behind.
  EXPECT_EQ(besideRoot(root), (std::vector<std::string>{".quorvin-gym-desktop.previous", "quorvin-gym-desktop"}));

  // The next update replaces the kept version; a start then removes it.
  test::writeTarGz(dir.path() / "u3.tar.gz", test::installedTree("3.0.0"));
  installArchive(dir.path() / "u3.tar.gz", root, 1 << 20);
  EXPECT_EQ(test::readAll(previousVersionPath(root) / "share/quorvin-gym-desktop/version"), "2.0.0");
  removePreviousVersion(root);
  EXPECT_EQ(besideRoot(root), (std::vector<std::string>{"quorvin-gym-desktop"}));
  EXPECT_EQ(test::readAll(root / "share/quorvin-gym-desktop/version"), "3.0.0");
}

TEST(Install, RefusedArchivesLeaveTheInstalledVersionAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<Entry> extra;
    bool dropExecutable = false;
    std::uint64_t maxBytes = 1 << 20;
  };
  test::TempDir dir;
  const std::string outside = (dir.path() / "evil").string();
  // In the written-through case "up/.." reads as the root itself, but following up to "." and then
  // ".." ends in the root's parent. In the size case the extra entry's 4096 bytes alone exceed the
  // 1024-byte cap.
  const Case cases[] = {
      {"a \"..\" entry", {{Entry::File, "./share/../../evil", "x"}}},
      {"a leading \"..\" entry", {{Entry::File, "../evil", "x"}}},
      {"an absolute path", {{Entry::File, outside, "x"}}},
      {"a link leading outside", {{Entry::Symlink, "./share/out", "../../evil"}}},
      {"an absolute link", {{Entry::Symlink, "./share/out", outside}}},
      {"a written-through link", {{Entry::Symlink, "./up", "."}, {Entry::Symlink, "./up2", "up/.."}}},
      {"a hard link leading outside", {{Entry::Hardlink, "./share/hard", "../evil"}}},
      {"a special file", {{Entry::Fifo, "./share/fifo", ""}}},
      {"no application inside", {}, true},
      {"more than the size cap", {{Entry::File, "./share/big", std::string(4096, 'b')}}, false, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A parent folder per case keeps other cases' folders out of the listing below.
    const fs::path root = dir.path() / "opt" / c.name / "quorvin-gym-desktop";
    test::installVersion(root, "1.0.0");
    auto entries = test::installedTree("2.0.0");
    // Counts on the executable being the third entry of installedTree, so that helper's order
    // matters here.
    if (c.dropExecutable) entries.erase(entries.begin() + 2);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    const fs::path archive = dir.path() / "bad.tar.gz";
    test::writeTarGz(archive, entries);

    EXPECT_THROW(installArchive(archive, root, c.maxBytes), InstallError);
    EXPECT_EQ(test::readAll(root / "share/quorvin-gym-desktop/version"), "1.0.0");
    EXPECT_EQ(besideRoot(root), (std::vector<std::string>{"quorvin-gym-desktop"}));
    // The listing above covers an escape to just beside the root; these two cover the absolute
    // target and one level further up.
    EXPECT_FALSE(fs::exists(dir.path() / "evil"));
    EXPECT_FALSE(fs::exists(dir.path() / "opt/evil"));
  }
}

TEST(Install, UpdatesOnlyAFolderOfTheApplicationsOwn) {
  test::TempDir dir;
  const fs::path root = dir.path() / "app";
  test::installVersion(root, "1.0.0");
  EXPECT_EQ(installationRoot(root / "bin/gym-desktop"), root);
  test::writeAll(dir.path() / "plain/bin/gym-desktop", "x");  // no marker: a shared prefix or a build tree
  test::writeAll(dir.path() / "build/gym-desktop", "x");
  // The first has the bin layout but no marker, the second no bin folder, and the third would make
  // the filesystem root the folder to update.
  for (const fs::path& exe :
       {dir.path() / "plain/bin/gym-desktop", dir.path() / "build/gym-desktop", fs::path("/bin/gym-desktop")})
    EXPECT_THROW(installationRoot(exe), InstallError) << exe;
}

}  // namespace
}  // namespace gym::updater
