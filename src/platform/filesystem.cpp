/*
 * Implements the FileSystem interface directly over Linux system calls. Each method wraps the
 * matching call, returns the value on success, and on failure returns an error naming the
 * operation, the path where there is one, and errno. Open, Write, Read and Flock retry calls
 * interrupted by a signal (EINTR); Close never does. The three stat calls share one conversion
 * into FileInfo. Descriptors from Open belong to the caller until passed to Close.
 */
#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

namespace inkrelay::platform {

using base::ErrnoError;
using base::Error;
using base::Fail;
using base::Result;

// These tests read only the file-type bits of mode, so they give the same answer whichever stat
// call filled it; a FileInfo from Lstat on a symlink has IsSymlink true and IsRegular false.
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

namespace {

FileInfo fromStat(const struct stat& st) {
  FileInfo fi;
  fi.mode = st.st_mode;
  fi.size = st.st_size;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  // The seconds are widened to 64 bits before multiplying, so a 32-bit time_t cannot overflow; for
  // example tv_sec 2 and tv_nsec 500 give 2000000500.
  fi.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.uid = st.st_uid;
  return fi;
}

}  // namespace

Result<int> LinuxFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is added to whatever flags the caller passes, so the descriptor is not inherited
    // across exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return fd;
}

Error LinuxFileSystem::Write(int fd, std::span<const uint8_t> data) {
  // Loops until every byte is written: if write takes 4 of 10 bytes, the span moves past those 4
  // and the next call writes the remaining 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Only one successful read is made, so it may return fewer bytes than out holds; 0 means end of
// file.
Result<size_t> LinuxFileSystem::Read(int fd, std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read", errno));
  }
}

Error LinuxFileSystem::Fsync(int fd) {
  if (::fsync(fd) != 0) return ErrnoError("fsync", errno);
  return {};
}

Error LinuxFileSystem::StartWriteback(int fd, int64_t offset, int64_t length) {
  // SYNC_FILE_RANGE_WRITE only starts writeback of dirty pages in the range and does not wait for
  // it to finish.
  if (::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE) != 0) {
    return ErrnoError("sync_file_range", errno);
  }
  return {};
}

Error LinuxFileSystem::Syncfs(int fd) {
  // syncfs flushes the whole file system that holds fd, not just this file.
  if (::syncfs(fd) != 0) return ErrnoError("syncfs", errno);
  return {};
}

Error LinuxFileSystem::Close(int fd) {
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoError("close", errno);
  return {};
}

Error LinuxFileSystem::Flock(int fd, int operation) {
  int rc;
  do {
    // Retrying on EINTR lets a blocking lock wait through signals; with LOCK_NB a held lock still
    // comes back as an error.
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrnoError("flock", errno);
  return {};
}

Result<FileInfo> LinuxFileSystem::Fstat(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("fstat", errno));
  return fromStat(st);
}

Error LinuxFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Both paths go into the message, separated by a space.
    return ErrnoError("rename", from + " " + to, errno);
  }
  return {};
}

Error LinuxFileSystem::Unlink(const std::string& path) {
  // Unlink and Rmdir both report the operation as "remove", so their messages read the same.
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return {};
}

Error LinuxFileSystem::Rmdir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return {};
}

Error LinuxFileSystem::Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return ErrnoError("mkdir", path, errno);
  return {};
}

Error LinuxFileSystem::Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return ErrnoError("chmod", path, errno);
  return {};
}

Result<FileInfo> LinuxFileSystem::Lstat(const std::string& path) {
  struct stat st{};
  // lstat does not follow a final symlink, so the result describes the link itself; Stat follows
  // it.
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  return fromStat(st);
}

Result<FileInfo> LinuxFileSystem::Stat(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return fromStat(st);
}

Result<FsStat> LinuxFileSystem::Statfs(const std::string& path) {
  struct statfs sf{};
  if (::statfs(path.c_str(), &sf) != 0) return Fail(ErrnoError("statfs", path, errno));
  // f_bavail counts blocks an unprivileged writer may use; 4096-byte blocks with 1000 available
  // give AvailableBytes 4096000.
  return FsStat{static_cast<uint64_t>(sf.f_bsize), static_cast<uint64_t>(sf.f_bavail)};
}

Result<std::vector<std::string>> LinuxFileSystem::ReadDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(ErrnoError("open", path, errno));
  std::vector<std::string> names;
  // readdir64 returns null both at the end and on error, so errno is cleared here and after each
  // entry; only errno tells the two apart.
  errno = 0;
  // readdir64: on the 32-bit device build, plain readdir fails with EOVERFLOW
  // on file systems whose directory offsets need 64 bits, ending the listing.
  while (struct dirent64* e = ::readdir64(dir)) {
    std::string name = e->d_name;
    // Names are kept in the directory's own order, unsorted.
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  // errno is saved before closedir, which could overwrite it.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(ErrnoError("readdirent", path, err));
  return names;
}

}  // namespace inkrelay::platform
