/*
 * Exercises LinuxFileSystem against the real file system: the error text and not-exist kind for a
 * missing path, then an exclusive create, write, fsync and close in a temporary directory, checked
 * through size, permission bits and the directory listing.
 */
#include "platform/filesystem.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace inkrelay::platform {
namespace {

TEST(LinuxFileSystemTest, ReportsErrorsWithOperationAndPath) {
  LinuxFileSystem fs;
  // The test never creates this directory, so lstat of a name inside it reports ENOENT.
  auto dir = std::filesystem::temp_directory_path() / "inkrelay-fs-test-missing";
  auto missing = fs.Lstat(dir.string() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotExist));
  EXPECT_EQ(missing.error().text(), "lstat " + dir.string() + "/nope: no such file or directory");
}

TEST(LinuxFileSystemTest, ExclusiveCreateWriteReadBack) {
  LinuxFileSystem fs;
  testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  std::string path = dir + "/f";
  auto fd = fs.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << fd.error();
  UniqueFd owned(fs, *fd);
  const uint8_t bytes[] = {'h', 'i'};
  ASSERT_FALSE(fs.Write(owned.get(), bytes));
  ASSERT_FALSE(fs.Fsync(owned.get()));
  // Close releases the descriptor first, so the UniqueFd destructor does not close it a second
  // time.
  ASSERT_FALSE(owned.Close());
  // O_EXCL makes this second create fail now that the file exists.
  EXPECT_FALSE(fs.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600));  // exists now
  auto info = fs.Lstat(path);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->size, 2);
  EXPECT_EQ(info->Perm(), 0600u);
  auto names = fs.ReadDir(dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace inkrelay::platform
