#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/filesystem.h"

namespace inkrelay::testsupport {

// A file system for tests that fails the n-th call of a named operation
// ("open", "write", "fsync", "syncfs", "close", "rename", "unlink", "rmdir",
// "mkdir", "lstat", "statfs", ...) or, with CrashAfter, every call after the
// n-th mutating call, the way a power cut would. Everything else is real.
class FaultFileSystem : public platform::ForwardingFileSystem {
 public:
  explicit FaultFileSystem(platform::FileSystem& inner) : ForwardingFileSystem(inner) {}
  // Fails the n-th (1-based) call of op with an EIO error.
  void FailNth(const std::string& op, int n);
  // Fails every mutating call (open for writing, write, fsync, syncfs, rename,
  // unlink, rmdir, mkdir, chmod) after the first n have succeeded.
  void CrashAfter(int n);
  // How many calls of op have been made, failed ones included.
  int Calls(const std::string& op) const;
  // How many mutating calls have been made.
  int MutatingCalls() const;

  base::Result<int> Open(const std::string& p, int f, mode_t m) override;
  base::Error Write(int fd, std::span<const uint8_t> d) override;
  base::Error Fsync(int fd) override;
  base::Error Syncfs(int fd) override;
  base::Error Close(int fd) override;
  base::Error Rename(const std::string& a, const std::string& b) override;
  base::Error Unlink(const std::string& p) override;
  base::Error Rmdir(const std::string& p) override;
  base::Error Mkdir(const std::string& p, mode_t m) override;
  base::Error Chmod(const std::string& p, mode_t m) override;
  base::Result<platform::FileInfo> Lstat(const std::string& p) override;
  base::Result<platform::FsStat> Statfs(const std::string& p) override;

 private:
  // Counts the call; returns an injected error when this call must fail.
  base::Error step(const std::string& op, bool mutating, const std::string& path);

  mutable std::mutex mu_;
  std::map<std::string, int> calls_;     // Guarded by mu_.
  std::map<std::string, int> failNth_;   // Guarded by mu_.
  int mutating_ = 0;                     // Guarded by mu_.
  int crashAfter_ = -1;                  // Guarded by mu_.
};

}  // namespace inkrelay::testsupport
