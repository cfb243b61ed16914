/*
 * Tests the file helpers against the real Linux file system in a temporary directory, wrapped in
 * small forwarding file systems that record opens, fail a chosen call or simulate a concurrent
 * mkdir, and in FaultFileSystem, used here through FailNth(op, n), CrashAfter and call counts.
 * Checks cover exact error texts, which files remain afterwards, how many closes happen, and the
 * token and hex encodings byte by byte. Random input is FakeRandom, whose bytes give the temporary
 * suffix 0001020304050607 seen throughout, FailingRandom, or the scripted source below.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/fault_filesystem.h"
#include "testsupport/fakes.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::platform {
namespace {

namespace stdfs = std::filesystem;

// dir_ is initialised from tmp_, which works because tmp_ is declared first and members are built
// in declaration order.
class FilesTest : public ::testing::Test {
 protected:

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static void put(const std::string& p, const std::string& content, mode_t perm) {
    std::ofstream(p, std::ios::binary) << content;
    // Permissions are set explicitly so the file's mode does not depend on the process umask.
    stdfs::permissions(p, static_cast<stdfs::perms>(perm));
  }
  static std::string get(const std::string& p) { return testsupport::ReadFile(p); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  LinuxFileSystem real_;
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// Records every open so tests can see names and flags.
class OpenSpy : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  base::Result<int> Open(const std::string& p, int f, mode_t m) override {
    // O_CLOEXEC is masked out so expectations compare only the flags the helper chose.
    opens.push_back({p, f & ~O_CLOEXEC, m});
    return inner_.Open(p, f, m);
  }
  struct Call {
    std::string path;
    int flags;
    mode_t mode;
  };
  std::vector<Call> opens;
};

// A file system whose status of one path cannot be read, and whose mkdir of
// any path finds it made by someone else just before.
class MkdirTrouble : public ForwardingFileSystem {
 public:
  MkdirTrouble(FileSystem& inner, std::string denied)
      : ForwardingFileSystem(inner), denied_(std::move(denied)) {}
  base::Result<FileInfo> Stat(const std::string& p) override {
    if (p == denied_) return base::Fail(base::ErrnoError("stat", p, EACCES));
    return inner_.Stat(p);
  }
  base::Error Mkdir(const std::string& p, mode_t m) override {
    // The real mkdir runs first, so MkdirAll's Lstat then finds a directory and treats the
    // reported EEXIST as a race lost.
    ++mkdirs;
    (void)inner_.Mkdir(p, m);  // the other party's mkdir
    return base::ErrnoError("mkdir", p, EEXIST);
  }
  int mkdirs = 0;

 private:
  std::string denied_;
};

TEST_F(FilesTest, MkdirAllMakesWhatIsMissingAndReturnsEveryOtherStatusError) {
  ASSERT_FALSE(MkdirAll(real_, path("a/b/c"), 0700));
  EXPECT_TRUE(stdfs::is_directory(path("a/b/c")));
  EXPECT_FALSE(MkdirAll(real_, path("a/b"), 0700)) << "an existing directory is fine";

  put(path("file"), "x", 0600);
  EXPECT_EQ(MkdirAll(real_, path("file"), 0700).text(), "mkdir " + path("file") + ": not a directory");
  // Stat of file/sub fails with ENOTDIR, not a "does not exist" error, so it is returned as is
  // instead of climbing to the parent.
  EXPECT_EQ(MkdirAll(real_, path("file/sub"), 0700).text(),
            "stat " + path("file/sub") + ": not a directory");

  MkdirTrouble trouble(real_, path("denied"));
  // Stat of denied/sub reports absence, then the parent's EACCES stops the climb before any mkdir.
  EXPECT_EQ(MkdirAll(trouble, path("denied/sub"), 0700).text(),
            "stat " + path("denied") + ": permission denied");
  EXPECT_EQ(trouble.mkdirs, 0);

  // An empty denied path matches nothing, so only the racing mkdir applies; r/s needs two mkdirs,
  // r and then r/s, each answered with EEXIST.
  MkdirTrouble racing(real_, "");
  EXPECT_FALSE(MkdirAll(racing, path("r/s"), 0700)) << "made meanwhile counts as made";
  EXPECT_EQ(racing.mkdirs, 2);
}

TEST_F(FilesTest, AtomicWriteReplacesContentAndPermission) {
  // A known umask keeps the resulting mode predictable; the 0644 target ends as 0600 because the
  // rename installs the temporary file, created with 0600.
  const mode_t oldMask = umask(022);
  const std::string target = path("session.json");
  put(target, "old content that is longer", 0644);

  OpenSpy spy(real_);
  testsupport::FakeRandom random;
  ASSERT_FALSE(writeFileAtomically(spy, random, target, "new", 0600));
  umask(oldMask);

  EXPECT_EQ(get(target), "new");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"session.json"});
  // A single open shows that only the temporary is opened, never the target.
  ASSERT_EQ(spy.opens.size(), 1u);
  EXPECT_EQ(spy.opens[0].path, target + ".0001020304050607.tmp");
  EXPECT_EQ(spy.opens[0].flags, O_WRONLY | O_CREAT | O_EXCL);
  EXPECT_EQ(spy.opens[0].mode, 0600u);
}

TEST_F(FilesTest, AtomicWriteFailureKeepsOldFileAndLeavesNoTemporary) {
  struct Case {
    std::string op;
    std::string wantPrefix;
    int wantCloses;
  };
  // wantCloses is 0 when the open fails, as there is no descriptor, and 1 otherwise, even when
  // close itself fails, so the descriptor is closed exactly once.
  const Case cases[] = {
      {"open", "open " + path("state") + ".0001020304050607.tmp: input/output error", 0},
      {"write", "write: input/output error", 1},
      {"fsync", "fsync: input/output error", 1},
      {"close", "close: input/output error", 1},
      {"rename", "rename " + path("state") + ".0001020304050607.tmp " + path("state") + ":", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    put(path("state"), "old", 0600);
    testsupport::FaultFileSystem fault(real_);
    fault.FailNth(c.op, 1);
    testsupport::FakeRandom random;
    base::Error err = writeFileAtomically(fault, random, path("state"), "new", 0600);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with(c.wantPrefix)) << err.text();
    // The old content stays and only state is listed, so each failure path removed its temporary.
    EXPECT_EQ(get(path("state")), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"state"});
    EXPECT_EQ(fault.Calls("close"), c.wantCloses);
  }
}

TEST_F(FilesTest, AtomicWriteNeverRemovesAFileItDidNotCreate) {
  // The squatter sits at the exact temporary name FakeRandom leads to, so the exclusive open fails
  // with EEXIST and created stays false.
  const std::string squatter = path("state.0001020304050607.tmp");
  put(squatter, "someone else's", 0600);
  testsupport::FakeRandom random;
  base::Error err = writeFileAtomically(real_, random, path("state"), "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + squatter + ": file exists");
  EXPECT_EQ(get(squatter), "someone else's");
  EXPECT_FALSE(stdfs::exists(path("state")));
}

TEST_F(FilesTest, AtomicWriteReturnsRandomSourceError) {
  testsupport::FailingRandom random;
  base::Error err = writeFileAtomically(real_, random, path("state"), "new", 0600);
  // The random failure comes before any open, so the directory stays empty.
  EXPECT_EQ(err.text(), "random source failed");
  EXPECT_TRUE(names().empty());
}

TEST_F(FilesTest, DirectoryFlushErrorTexts) {
  struct Case {
    std::string op;
    std::string want;
    int wantCloses;
  };
  // After a successful open each failure still ends in one close, either by the explicit Close or
  // by UniqueFd on the early return.
  const Case cases[] = {
      {"open", "open directory for fsync: open " + dir_ + ": input/output error", 0},
      {"fsync", "fsync directory: fsync: input/output error", 1},
      {"syncfs", "syncfs directory filesystem: syncfs: input/output error", 1},
      {"close", "close synced directory: close: input/output error", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    testsupport::FaultFileSystem fault(real_);
    fault.FailNth(c.op, 1);
    EXPECT_EQ(persistForceWifiDirectory(fault, dir_).text(), c.want);
    EXPECT_EQ(fault.Calls("close"), c.wantCloses);
  }
  testsupport::FaultFileSystem fault(real_);
  EXPECT_FALSE(persistForceWifiDirectory(fault, dir_));
  EXPECT_EQ(fault.Calls("syncfs"), 1);
}

// A directory fsync that fails with a chosen errno.
class DirFsyncErrno : public ForwardingFileSystem {
 public:
  DirFsyncErrno(FileSystem& inner, int err) : ForwardingFileSystem(inner), err_(err) {}
  // Each fsync fails with the chosen errno; persistForceWifiDirectory opens no file, so only the
  // directory's fsync is reached.
  base::Error Fsync(int) override { return base::ErrnoError("fsync", err_); }
  base::Error Syncfs(int fd) override {
    ++syncs;
    return inner_.Syncfs(fd);
  }
  int syncs = 0;

 private:
  int err_;
};

TEST_F(FilesTest, DirectoryFlushAcceptsUnsupportedDirectoryFsync) {
  for (int err : {EINVAL, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    DirFsyncErrno fs(real_, err);
    EXPECT_FALSE(persistForceWifiDirectory(fs, dir_));
    EXPECT_EQ(fs.syncs, 1);  // the file system is still flushed
  }
  // ENOSPC is not tolerated, so the error returns before syncfs runs.
  DirFsyncErrno fs(real_, ENOSPC);
  EXPECT_EQ(persistForceWifiDirectory(fs, dir_).text(),
            "fsync directory: fsync: no space left on device");
  EXPECT_EQ(fs.syncs, 0);
}

TEST_F(FilesTest, FileAndDirectoryFlush) {
  const std::string file = path("marker");
  put(file, "x", 0600);

  OpenSpy spy(real_);
  ASSERT_FALSE(persistForceWifiPathAndDirectory(spy, file));
  ASSERT_EQ(spy.opens.size(), 2u);
  EXPECT_EQ(spy.opens[0].path, file);
  // The file is opened read-write with no other flags; the second open is the directory holding
  // it.
  EXPECT_EQ(spy.opens[0].flags, O_RDWR);
  EXPECT_EQ(spy.opens[1].path, dir_);

  struct Case {
    std::string op;
    int nth;
    std::string want;
  };
  // nth picks which call of op fails: fsync #1 is the file's, fsync #2 the directory's.
  const Case cases[] = {
      {"open", 1, "open file for fsync: open " + file + ": input/output error"},
      {"fsync", 1, "fsync file: fsync: input/output error"},
      {"close", 1, "close fsynced file: close: input/output error"},
      {"fsync", 2, "fsync directory: fsync: input/output error"},  // passed on unchanged
      {"syncfs", 1, "syncfs directory filesystem: syncfs: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " #" + std::to_string(c.nth));
    testsupport::FaultFileSystem fault(real_);
    fault.FailNth(c.op, c.nth);
    EXPECT_EQ(persistForceWifiPathAndDirectory(fault, file).text(), c.want);
  }

  // The not-exist identity survives the wrapping, so callers can still test Is(base::kNotExist).
  base::Error missing = persistForceWifiPathAndDirectory(real_, path("absent"));
  EXPECT_EQ(missing.text(),
            "open file for fsync: open " + path("absent") + ": no such file or directory");
  EXPECT_TRUE(missing.Is(base::kNotExist));
}

TEST_F(FilesTest, ReadFileBoundedLimits) {
  put(path("four"), "abcd", 0600);
  put(path("empty"), "", 0600);

  auto exact = readFileBounded(real_, path("four"), 4);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(*exact, "abcd");
  EXPECT_EQ(readFileBounded(real_, path("empty"), 0).value_or("?"), "");
  // With maxBytes 3 the first read returns all four bytes and the check after the append fails.
  EXPECT_EQ(readFileBounded(real_, path("four"), 3).error().text(),
            path("four") + ": file exceeds 3 bytes");
  EXPECT_TRUE(readFileBounded(real_, path("absent"), 3).error().Is(base::kNotExist));
}

TEST_F(FilesTest, ReadFileBoundedWithoutFollowingLinks) {
  put(path("real"), "data", 0600);
  stdfs::create_symlink(path("real"), path("link"));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  stdfs::create_directory(path("sub"));

  EXPECT_EQ(readFileBounded(real_, path("link"), 16).value_or("?"), "data");
  EXPECT_EQ(readFileBounded(real_, path("real"), 16, false).value_or("?"), "data");

  auto link = readFileBounded(real_, path("link"), 16, false);
  ASSERT_FALSE(link);
  // O_NOFOLLOW makes opening the symlink fail with ELOOP, whose text is shown here.
  EXPECT_EQ(link.error().text(), "open " + path("link") + ": too many levels of symbolic links");
  // A FIFO must be refused, not waited on for a writer.
  for (const char* name : {"fifo", "sub"}) {
    SCOPED_TRACE(name);
    // The FIFO opens without waiting thanks to O_NONBLOCK, and the directory opens read-only, so
    // both reach the fstat check.
    auto r = readFileBounded(real_, path(name), 16, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), path(name) + ": not a regular file");
  }
}

// Hands out the bytes it was given.
class ScriptedRandom : public Random {
 public:
  explicit ScriptedRandom(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Asking for more than remains fails instead of returning short; bytes are consumed from the
  // front, so each call gets the next ones.
  base::Error Read(std::span<uint8_t> out) override {
    if (out.size() > bytes_.size()) return base::Error::Text("script exhausted");
    std::copy_n(bytes_.begin(), out.size(), out.begin());
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(out.size()));
    return {};
  }

 private:
  std::vector<uint8_t> bytes_;
};

TEST(RandomTextTest, TokenAndHexEncodings) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string token, hex;
  };
  // The cases cover zero, one and two leftover bytes and whole 3-byte groups; 12 bytes give 16
  // token characters and 24 hex digits.
  const Case cases[] = {
      {{}, "", ""},
      {{0xfb}, "-w", "fb"},
      {{0xfb, 0xff}, "-_8", "fbff"},
      {{0xfb, 0xff, 0xbf}, "-_-_", "fbffbf"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "AAECAwQFBgcICQoL", "000102030405060708090a0b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // Two scripts are needed because each call consumes its source's bytes.
    ScriptedRandom forToken(c.bytes), forHex(c.bytes);
    EXPECT_EQ(randomToken(forToken, c.bytes.size()).value_or("?"), c.token);
    EXPECT_EQ(randomHex(forHex, c.bytes.size()).value_or("?"), c.hex);
  }
  testsupport::FailingRandom failing;
  EXPECT_EQ(randomToken(failing, 12).error().text(), "random source failed");
  EXPECT_EQ(randomHex(failing, 8).error().text(), "random source failed");
}

TEST_F(FilesTest, FaultFileSystemCrashAfterStopsEveryMutation) {
  testsupport::FaultFileSystem fault(real_);
  // As the checks below show, the first two mutations succeed and later ones fail with an
  // input/output error, while a status read, a read-only open and its close still work.
  fault.CrashAfter(2);
  EXPECT_FALSE(fault.Mkdir(path("a"), 0700));
  EXPECT_FALSE(fault.Mkdir(path("b"), 0700));
  EXPECT_EQ(fault.Mkdir(path("c"), 0700).text(), "mkdir " + path("c") + ": input/output error");
  EXPECT_TRUE(fault.Rename(path("a"), path("d")));
  EXPECT_FALSE(fault.Open(path("f"), O_WRONLY | O_CREAT, 0600));
  EXPECT_TRUE(fault.Lstat(path("a")));  // reads still work
  auto ro = fault.Open(path("a"), O_RDONLY, 0);
  ASSERT_TRUE(ro);
  EXPECT_FALSE(fault.Close(*ro));
  // Five counted mutations: three mkdirs, the rename and the creating open; the read-only open and
  // its close are not counted.
  EXPECT_EQ(fault.MutatingCalls(), 5);
  EXPECT_EQ(fault.Calls("mkdir"), 3);
  // Only a and b exist, so the failed rename and create left nothing on disk.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace inkrelay::platform
