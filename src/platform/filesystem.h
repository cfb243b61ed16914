#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace inkrelay::platform {

// What lstat/stat/fstat report about a file.
struct FileInfo {
  mode_t mode = 0;  // type and permission bits, as st_mode
  int64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
  uid_t uid = 0;

  bool IsRegular() const;
  bool IsDir() const;
  bool IsSymlink() const;
  mode_t Perm() const { return mode & 07777; }
};

struct FsStat {
  uint64_t blockSize = 0;
  uint64_t availableBlocks = 0;  // blocks free for an unprivileged writer
  uint64_t AvailableBytes() const { return blockSize * availableBlocks; }
};

// Every file-system call the receiver makes. Errors come back as
// "<operation> <path>: <reason>" and ENOENT also Is(base::kNotExist).
// Descriptors are plain ints owned by the caller (close them with Close, or
// hold them in a UniqueFd). Implementations are thread-safe.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2); flags and mode as there (O_CLOEXEC is always added).
  virtual base::Result<int> Open(const std::string& path, int flags, mode_t mode) = 0;
  // Writes everything or fails.
  virtual base::Error Write(int fd, std::span<const uint8_t> data) = 0;
  // One read(2); 0 means end of file.
  virtual base::Result<size_t> Read(int fd, std::span<uint8_t> out) = 0;
  virtual base::Error Fsync(int fd) = 0;
  // Starts writing the dirty pages of [offset, offset + length) to storage
  // without waiting for them, so that a later Fsync has less left to do. A
  // hint only: it promises nothing about durability.
  virtual base::Error StartWriteback(int fd, int64_t offset, int64_t length) = 0;
  virtual base::Error Syncfs(int fd) = 0;
  virtual base::Error Close(int fd) = 0;
  virtual base::Error Flock(int fd, int operation) = 0;
  virtual base::Result<FileInfo> Fstat(int fd) = 0;

  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Error Unlink(const std::string& path) = 0;
  virtual base::Error Rmdir(const std::string& path) = 0;
  virtual base::Error Mkdir(const std::string& path, mode_t mode) = 0;
  virtual base::Error Chmod(const std::string& path, mode_t mode) = 0;
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual base::Result<FsStat> Statfs(const std::string& path) = 0;
  // Entry names without "." and "..", in the directory's order.
  virtual base::Result<std::vector<std::string>> ReadDir(const std::string& path) = 0;
};

// The real file system.
class LinuxFileSystem : public FileSystem {
 public:
  base::Result<int> Open(const std::string& path, int flags, mode_t mode) override;
  base::Error Write(int fd, std::span<const uint8_t> data) override;
  base::Result<size_t> Read(int fd, std::span<uint8_t> out) override;
  base::Error Fsync(int fd) override;
  base::Error StartWriteback(int fd, int64_t offset, int64_t length) override;
  base::Error Syncfs(int fd) override;
  base::Error Close(int fd) override;
  base::Error Flock(int fd, int operation) override;
  base::Result<FileInfo> Fstat(int fd) override;
  base::Error Rename(const std::string& from, const std::string& to) override;
  base::Error Unlink(const std::string& path) override;
  base::Error Rmdir(const std::string& path) override;
  base::Error Mkdir(const std::string& path, mode_t mode) override;
  base::Error Chmod(const std::string& path, mode_t mode) override;
  base::Result<FileInfo> Lstat(const std::string& path) override;
  base::Result<FileInfo> Stat(const std::string& path) override;
  base::Result<FsStat> Statfs(const std::string& path) override;
  base::Result<std::vector<std::string>> ReadDir(const std::string& path) override;
};

// Passes every call to another file system; a test overrides the one call it
// wants to fail (the third rename, an fsync, everything after step n).
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}
  base::Result<int> Open(const std::string& p, int f, mode_t m) override { return inner_.Open(p, f, m); }
  base::Error Write(int fd, std::span<const uint8_t> d) override { return inner_.Write(fd, d); }
  base::Result<size_t> Read(int fd, std::span<uint8_t> o) override { return inner_.Read(fd, o); }
  base::Error Fsync(int fd) override { return inner_.Fsync(fd); }
  base::Error StartWriteback(int fd, int64_t offset, int64_t length) override {
    return inner_.StartWriteback(fd, offset, length);
  }
  base::Error Syncfs(int fd) override { return inner_.Syncfs(fd); }
  base::Error Close(int fd) override { return inner_.Close(fd); }
  base::Error Flock(int fd, int op) override { return inner_.Flock(fd, op); }
  base::Result<FileInfo> Fstat(int fd) override { return inner_.Fstat(fd); }
  base::Error Rename(const std::string& a, const std::string& b) override { return inner_.Rename(a, b); }
  base::Error Unlink(const std::string& p) override { return inner_.Unlink(p); }
  base::Error Rmdir(const std::string& p) override { return inner_.Rmdir(p); }
  base::Error Mkdir(const std::string& p, mode_t m) override { return inner_.Mkdir(p, m); }
  base::Error Chmod(const std::string& p, mode_t m) override { return inner_.Chmod(p, m); }
  base::Result<FileInfo> Lstat(const std::string& p) override { return inner_.Lstat(p); }
  base::Result<FileInfo> Stat(const std::string& p) override { return inner_.Stat(p); }
  base::Result<FsStat> Statfs(const std::string& p) override { return inner_.Statfs(p); }
  base::Result<std::vector<std::string>> ReadDir(const std::string& p) override { return inner_.ReadDir(p); }

 protected:
  FileSystem& inner_;
};

// Owns a descriptor and closes it through its file system, ignoring the error:
// callers that care about close's result call Close themselves first.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(FileSystem& fs, int fd) : fs_(&fs), fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fs_(o.fs_), fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fs_ = o.fs_;
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result.
  base::Error Close() {
    if (fd_ < 0) return {};
    int fd = release();
    return fs_->Close(fd);
  }
  void reset() {
    if (fd_ >= 0) (void)fs_->Close(release());  // Nothing to do about a failed close on cleanup.
  }

 private:
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
};

}  // namespace inkrelay::platform
