#include "backend/session_storage.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace gym::backend {
namespace {

namespace fs = std::filesystem;

TEST(FileSessionStorage, OnlyTheUserCanReadTheSession) {
  fs::path dir = fs::temp_directory_path() / ("gym-session-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  FileSessionStorage store(dir / "config");
  EXPECT_FALSE(store.load("sb-x-auth-token"));
  store.save("sb-x-auth-token", R"({"access_token":"a"})");
  store.save("sb-x-auth-token", R"({"access_token":"b"})");
  EXPECT_EQ(*store.load("sb-x-auth-token"), R"({"access_token":"b"})");

  struct stat st {};
  ASSERT_EQ(::stat(store.pathFor("sb-x-auth-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((dir / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // A key cannot lead out of the directory.
  EXPECT_EQ(store.pathFor("../../etc/x").parent_path(), dir / "config");

  store.remove("sb-x-auth-token");
  EXPECT_FALSE(store.load("sb-x-auth-token"));
  EXPECT_FALSE(fs::exists(store.pathFor("sb-x-auth-token")));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace gym::backend
