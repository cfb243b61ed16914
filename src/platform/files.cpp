/*
 * Provides file helpers that go through the injected FileSystem and Random, so tests can swap in
 * fault-injecting or scripted versions: an atomic replace through an exclusively created temporary
 * and a rename, directory and file-system flushes, a recursive mkdir, a size-capped read, and
 * random text. Descriptors are held in UniqueFd so early returns still close them, while success
 * paths call Close themselves so that a close failure becomes the result.
 */
#include "platform/files.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/paths.h"

namespace inkrelay::platform {

using base::Error;
using base::Fail;
using base::Result;

namespace {

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Result<std::vector<uint8_t>> randomBytes(Random& random, size_t n) {
  std::vector<uint8_t> bytes(n);
  if (Error err = random.Read(bytes)) return Fail(err);
  return bytes;
}

// Creates, fills, flushes and closes the temporary file. The descriptor is
// closed on every path, so the caller only has to remove the file.
Error writeTemporary(FileSystem& fs, const std::string& tmp, std::string_view bytes, mode_t perm,
                     bool& created) {
  // O_EXCL fails if the name already exists, so created turns true only when this call made the
  // file; writeFileAtomically unlinks only on that flag.
  Result<int> fd = fs.Open(tmp, O_WRONLY | O_CREAT | O_EXCL, perm);
  if (!fd) return fd.error();
  created = true;
  UniqueFd file(fs, *fd);
  if (Error err = fs.Write(file.get(), asBytes(bytes))) return err;
  if (Error err = fs.Fsync(file.get())) return err;
  // Closing here, rather than when file goes out of scope, makes a close failure the returned
  // error.
  return file.Close();
}

}  // namespace

Error writeFileAtomically(FileSystem& fs, Random& random, const std::string& path,
                          std::string_view bytes, mode_t perm) {
  // 8 random bytes give 16 hex digits, e.g. "state.0001020304050607.tmp" for bytes 00 through 07;
  // a failing random source returns here before the disk is touched.
  Result<std::string> suffix = randomHex(random, 8);
  if (!suffix) return suffix.error();
  const std::string tmp = path + "." + *suffix + ".tmp";
  bool created = false;
  Error err = writeTemporary(fs, tmp, bytes, perm, created);
  // The rename runs only after the data is flushed and closed, so path holds either the old
  // content or the complete new one.
  if (!err) err = fs.Rename(tmp, path);
  // Only a file this call created is ours to remove: a failed exclusive create
  // may have met someone else's file of the same name.
  if (err && created) (void)fs.Unlink(tmp);  // The write's own failure is the one to report.
  return err;
}

Error forceWifiSyncFS(FileSystem& fs, int fd) { return fs.Syncfs(fd); }

Error persistForceWifiDirectory(FileSystem& fs, const std::string& directory) {
  Result<int> fd = fs.Open(directory, O_RDONLY, 0);
  if (!fd) return Error::Wrap("open directory for fsync", fd.error());
  UniqueFd dir(fs, *fd);
  if (Error err = fs.Fsync(dir.get())) {
    // Some file systems cannot flush a directory on its own; the syncfs below
    // still reaches the storage.
    const int errnum = base::ErrnoOf(err);
    // Any other errno returns here without the syncfs, which the ENOSPC test checks.
    if (errnum != EINVAL && errnum != EOPNOTSUPP) return Error::Wrap("fsync directory", err);
  }
  if (Error err = forceWifiSyncFS(fs, dir.get())) {
    return Error::Wrap("syncfs directory filesystem", err);
  }
  if (Error err = dir.Close()) return Error::Wrap("close synced directory", err);
  return {};
}

Error persistForceWifiPathAndDirectory(FileSystem& fs, const std::string& path) {
  Result<int> fd = fs.Open(path, O_RDWR, 0);
  if (!fd) return Error::Wrap("open file for fsync", fd.error());
  UniqueFd file(fs, *fd);
  if (Error err = fs.Fsync(file.get())) return Error::Wrap("fsync file", err);
  if (Error err = file.Close()) return Error::Wrap("close fsynced file", err);
  return persistForceWifiDirectory(fs, base::DirPath(path));
}

Error MkdirAll(FileSystem& fs, const std::string& directory, mode_t perm) {
  Result<FileInfo> info = fs.Stat(directory);
  if (info) return info->IsDir() ? Error() : base::ErrnoError("mkdir", directory, ENOTDIR);
  if (!info.error().Is(base::kNotExist)) return info.error();
  const std::string parent = base::DirPath(directory);
  // Recursion stops once DirPath returns the path unchanged; parents are made top-down, so for
  // a/b/c under an existing directory the mkdirs go a, then a/b, then a/b/c.
  if (parent != directory) {
    if (Error err = MkdirAll(fs, parent, perm)) return err;
  }
  Error err = fs.Mkdir(directory, perm);
  if (err && base::ErrnoOf(err) == EEXIST) {
    // The recheck uses Lstat, so only a real directory at the path, not a link to one, counts as
    // made by someone else.
    Result<FileInfo> again = fs.Lstat(directory);
    if (again && again->IsDir()) return {};
  }
  return err;
}

Result<std::string> readFileBounded(FileSystem& fs, const std::string& path, int64_t maxBytes,
                                    bool followLinks) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open; it has
  // no effect on the regular files that pass the check below.
  const int flags = followLinks ? O_RDONLY : O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
  Result<int> fd = fs.Open(path, flags, 0);
  if (!fd) return Fail(fd.error());
  UniqueFd file(fs, *fd);
  if (!followLinks) {
    Result<FileInfo> info = fs.Fstat(file.get());
    if (!info) return Fail(Error::Wrap(path, info.error()));
    if (!info->IsRegular()) return Fail(Error::Text(path + ": not a regular file"));
  }
  std::string content;
  std::array<uint8_t, 64 * 1024> buf;
  for (;;) {
    Result<size_t> n = fs.Read(file.get(), buf);
    if (!n) return Fail(Error::Wrap(path, n.error()));
    if (*n == 0) break;
    content.append(reinterpret_cast<const char*>(buf.data()), *n);
    // The size is checked after each append, so at most one 64 KiB chunk past maxBytes is held;
    // with maxBytes 3 a 4-byte file fails after its first read, while an empty file breaks at EOF
    // and returns "" for any maxBytes.
    if (static_cast<int64_t>(content.size()) > maxBytes) {
      return Fail(Error::Text(path + ": file exceeds " + std::to_string(maxBytes) + " bytes"));
    }
  }
  return content;
}

Result<std::string> randomToken(Random& random, size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  Result<std::vector<uint8_t>> bytes = randomBytes(random, n);
  if (!bytes) return Fail(bytes.error());
  std::string out;
  // (n*4+2)/3 rounds 4n/3 up, the unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  // Each 3 bytes form a 24-bit value split into four 6-bit indexes; a lone 0xfb goes to the tail,
  // where v is 0xfb0000 and yields indexes 62 and 48, giving "-w".
  for (; i + 3 <= n; i += 3) {
    const uint32_t v =
        (uint32_t{(*bytes)[i]} << 16) | (uint32_t{(*bytes)[i + 1]} << 8) | (*bytes)[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{(*bytes)[i]} << 16;
    if (rest == 2) v |= uint32_t{(*bytes)[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> randomHex(Random& random, size_t n) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  Result<std::vector<uint8_t>> bytes = randomBytes(random, n);
  if (!bytes) return Fail(bytes.error());
  std::string out;
  out.reserve(2 * n);
  for (uint8_t b : *bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace inkrelay::platform
