/*
 * Wraps another file system and sends every overridden call through step, which counts calls per
 * operation name and decides whether to inject an EIO error before the call is forwarded. A call
 * that gets an injected error here is not passed on to the inner file system, except close, which
 * is always forwarded. One mutex guards the per-operation counts, the FailNth targets, the
 * mutating count and the crash threshold, so tests can set and read them while other threads make
 * calls.
 */
#include "testsupport/fault_filesystem.h"

#include <fcntl.h>

#include <cerrno>

namespace inkrelay::testsupport {

using base::Error;
using base::Fail;
using base::Result;
using platform::FileInfo;
using platform::FsStat;

void FaultFileSystem::FailNth(const std::string& op, int n) {
  std::lock_guard lock(mu_);
  failNth_[op] = n;
}

void FaultFileSystem::CrashAfter(int n) {
  std::lock_guard lock(mu_);
  crashAfter_ = n;
}

int FaultFileSystem::Calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

int FaultFileSystem::MutatingCalls() const {
  std::lock_guard lock(mu_);
  return mutating_;
}

Error FaultFileSystem::step(const std::string& op, bool mutating, const std::string& path) {
  std::lock_guard lock(mu_);
  // Counts start at 1 and include failed calls, so FailNth("write", 2) fails only the second
  // write; the third and later writes pass.
  const int n = ++calls_[op];
  bool fail = false;
  if (auto it = failNth_.find(op); it != failNth_.end() && it->second == n) fail = true;
  if (mutating) {
    ++mutating_;
    // With crashAfter_ set to 3, the first three mutating calls pass and the fourth and every
    // later one fail; the initial -1 turns this off.
    if (crashAfter_ >= 0 && mutating_ > crashAfter_) fail = true;
  }
  // The operation name and path go into the error; write, fsync, syncfs and close pass an empty
  // path.
  return fail ? base::ErrnoError(op, path, EIO) : Error();
}

Result<int> FaultFileSystem::Open(const std::string& p, int f, mode_t m) {
  // O_RDONLY is zero, so an open for reading alone is not mutating and is neither counted by nor
  // stopped by CrashAfter.
  const bool mutating = (f & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
  if (Error err = step("open", mutating, p)) return Fail(err);
  return inner_.Open(p, f, m);
}

Error FaultFileSystem::Write(int fd, std::span<const uint8_t> d) {
  if (Error err = step("write", true, "")) return err;
  return inner_.Write(fd, d);
}

Error FaultFileSystem::Fsync(int fd) {
  if (Error err = step("fsync", true, "")) return err;
  return inner_.Fsync(fd);
}

Error FaultFileSystem::Syncfs(int fd) {
  if (Error err = step("syncfs", true, "")) return err;
  return inner_.Syncfs(fd);
}

Error FaultFileSystem::Close(int fd) {
  // The descriptor is released even when the close is made to fail, as Linux
  // does, so tests leak nothing.
  Error injected = step("close", false, "");
  Error err = inner_.Close(fd);
  // An injected error wins over the real close's result; close is not mutating, so CrashAfter
  // never fails it.
  return injected ? injected : err;
}

Error FaultFileSystem::Rename(const std::string& a, const std::string& b) {
  // Both paths, joined by a space, appear in an injected error.
  if (Error err = step("rename", true, a + " " + b)) return err;
  return inner_.Rename(a, b);
}

Error FaultFileSystem::Unlink(const std::string& p) {
  if (Error err = step("unlink", true, p)) return err;
  return inner_.Unlink(p);
}

Error FaultFileSystem::Rmdir(const std::string& p) {
  if (Error err = step("rmdir", true, p)) return err;
  return inner_.Rmdir(p);
}

Error FaultFileSystem::Mkdir(const std::string& p, mode_t m) {
  if (Error err = step("mkdir", true, p)) return err;
  return inner_.Mkdir(p, m);
}

Error FaultFileSystem::Chmod(const std::string& p, mode_t m) {
  if (Error err = step("chmod", true, p)) return err;
  return inner_.Chmod(p, m);
}

Result<FileInfo> FaultFileSystem::Lstat(const std::string& p) {
  if (Error err = step("lstat", false, p)) return Fail(err);
  return inner_.Lstat(p);
}

Result<FsStat> FaultFileSystem::Statfs(const std::string& p) {
  if (Error err = step("statfs", false, p)) return Fail(err);
  return inner_.Statfs(p);
}

}  // namespace inkrelay::testsupport
