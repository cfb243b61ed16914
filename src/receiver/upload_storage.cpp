/*
 * Stores one HTTP upload body as a file, all or nothing. writeRequestAtomically runs
 * uploadWriting::Run, which first refuses names that would leave, or clash in, the staging and
 * library directories, and checks free space. It then creates an exclusive, locked ".part" file in
 * the upload directory and streams the body into it through a chain of readers: length limit,
 * timing, then sliding deadline. copyUploadStream passes each chunk through uploadSpaceGuard into
 * a tee of the file writer and the SHA-256 writer. After length checks, an fsync and a second
 * clash check, the file is renamed into the staging directory; removeLeftoverUploads deletes
 * ".part" files whose writer no longer holds their lock.
 */
#include "receiver/upload_storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "net/handler.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "platform/random.h"
#include "receiver/upload_request.h"

namespace inkrelay::receiver {

using base::Error;
using base::Fail;
using base::Result;
using std::chrono::steady_clock;

// Owns one fetched EVP_MD and frees it in its destructor. Copying is deleted so that no second
// owner frees it again, and the const pointer is only read, by sha256Writer::Init.
class UploadDigest {
 public:
  explicit UploadDigest(EVP_MD* digest) : md(digest) {}
  ~UploadDigest() { EVP_MD_free(md); }
  UploadDigest(const UploadDigest&) = delete;
  UploadDigest& operator=(const UploadDigest&) = delete;

  EVP_MD* const md;
};

// Fetches SHA-256 from OpenSSL's default library context with no property query. A null result
// becomes a plain error; otherwise the wrapper is shared as const, so every upload can initialise
// its context from it.
Result<std::shared_ptr<const UploadDigest>> FetchUploadDigest() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (md == nullptr) return Fail(Error::Text("fetch sha256 from openssl"));
  return std::make_shared<const UploadDigest>(md);
}

namespace {

// Refusals shown to the browser, each an API error with status, code and message. The two
// "invalid_file_name" and the two "file_exists" errors differ only in their messages, and
// interrupted and incomplete share the code "upload_interrupted".
Error outsideStaging() { return Error::Api(400, "invalid_file_name", "文件目标超出接收目录"); }
Error outsideLibrary() { return Error::Api(400, "invalid_file_name", "文件目标超出书库目录"); }
Error libraryClash() { return Error::Api(409, "file_exists", "书库中已经存在同名文件"); }
Error stagingClash() { return Error::Api(409, "file_exists", "同名文件已经存在"); }
Error tooLarge() { return Error::Api(413, "file_too_large", "文件超过接收上限"); }
Error storageUnavailable() {
  return Error::Api(503, "storage_unavailable", "暂时无法确认 Kobo 剩余空间，请稍后重试");
}
Error insufficientStorage() { return Error::Api(507, "insufficient_storage", "Kobo 剩余空间不足"); }
Error interrupted() { return Error::Api(400, "upload_interrupted", "文件传输中断"); }
Error incomplete() { return Error::Api(400, "upload_interrupted", "文件传输长度不完整"); }
Error emptyFile() { return Error::Api(400, "empty_file", "不能接收空文件"); }

// Writes the body into the temporary file and, every few MiB, sets the
// kernel writing it out, so that the flush after the last byte has little
// left to wait for.
class fileWriter final : public UploadWriter {
 public:
  fileWriter(platform::FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  // Counts only bytes the file system accepted. With 32 KiB chunks, the 128th chunk starts the
  // write-out of [0, 4 MiB) and the 256th of [4 MiB, 8 MiB); a tail under 4 MiB never reaches the
  // threshold. A failed start is ignored.
  Error Write(std::span<const uint8_t> chunk) override {
    if (Error err = fs_.Write(fd_, chunk)) return err;
    written_ += static_cast<int64_t>(chunk.size());
    if (written_ - started_ >= kWritebackBytes) {
      // Only a head start: the flush after the last byte is what counts.
      (void)fs_.StartWriteback(fd_, started_, written_ - started_);
      started_ = written_;
    }
    return {};
  }

 private:
  // 4 MiB, a multiple of kUploadChunkBytes, so full chunks reach the threshold exactly on it.
  static constexpr int64_t kWritebackBytes = 4 << 20;
  platform::FileSystem& fs_;
  int fd_;
  int64_t written_ = 0;
  int64_t started_ = 0;  // bytes before this offset are already on their way
};

// SHA-256 through OpenSSL, which picks the CPU's accelerated code.
class sha256Writer final : public UploadWriter {
 public:
  sha256Writer() : ctx_(EVP_MD_CTX_new()) {}
  // Must run before Write or HexDigest. A failed EVP_MD_CTX_new leaves ctx_ null, and that is
  // caught here rather than in the later calls.
  Error Init(const UploadDigest& digest) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), digest.md, nullptr) != 1) {
      return Error::Text("initialise sha256");
    }
    return {};
  }
  Error Write(std::span<const uint8_t> chunk) override {
    if (EVP_DigestUpdate(ctx_.get(), chunk.data(), chunk.size()) != 1)
      return Error::Text("sha256 update");
    return {};
  }
  // Finalises the context, so it gives one digest per upload. Each byte becomes two lower-case hex
  // digits, high nibble first; SHA-256's 32 bytes give 64 characters.
  Result<std::string> HexDigest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1)
      return Fail(Error::Text("sha256 final"));
    static constexpr std::string_view kDigits = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 15];
    }
    return hex;
  }

 private:
  struct freeCtx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, freeCtx> ctx_;
};

// Each chunk goes to the file first; only a chunk that reached the file is hashed.
class teeWriter final : public UploadWriter {
 public:
  teeWriter(UploadWriter& first, UploadWriter& second) : first_(first), second_(second) {}
  Error Write(std::span<const uint8_t> chunk) override {
    if (Error err = first_.Write(chunk)) return err;
    return second_.Write(chunk);
  }

 private:
  UploadWriter& first_;
  UploadWriter& second_;
};

// The temporary file of one upload: closed and removed when it goes out of
// scope, unless it was renamed into place.
class temporaryUpload {
 public:
  temporaryUpload(platform::FileSystem& fs, std::string path, int fd)
      : fs_(fs), path_(std::move(path)), fd_(fs, fd) {}
  temporaryUpload(const temporaryUpload&) = delete;
  temporaryUpload& operator=(const temporaryUpload&) = delete;
  // Runs on every return from Run, so each failure after the file was created removes it. After a
  // successful rename, Keep stops the unlink of the old name.
  ~temporaryUpload() {
    fd_.reset();
    if (!kept_) (void)fs_.Unlink(path_);  // The upload's own failure is what gets reported.
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // An explicit close lets Run see a close error before it renames the file.
  Error Close() { return fd_.Close(); }
  void Keep() { kept_ = true; }

 private:
  platform::FileSystem& fs_;
  std::string path_;
  platform::UniqueFd fd_;
  bool kept_ = false;
};

// A name that passed the rules can still be longer than the file system
// holds (in bytes, or once the temporary file's affixes are added): that is
// the browser's name to change, not a fault of the receiver.
Error nameTooLongAsRefusal(Error err) {
  // Maps ENAMETOOLONG to invalidUploadName. An example is a name that fits on its own but passes
  // the limit once the temporary name adds 31 bytes: two dots, 24 digits and ".part".
  return base::ErrnoOf(err) == ENAMETOOLONG ? invalidUploadName() : err;
}

// Whether a path exists, without following links: a clash error when it does,
// the status error when that is not "does not exist".
Error refuseExisting(platform::FileSystem& fs, const std::string& path, const Error& clash) {
  // Lstat means a dangling symbolic link under the name still counts as taken. Other status
  // errors, such as permission failures, are returned as they are.
  Result<platform::FileInfo> info = fs.Lstat(path);
  if (info) return clash;
  if (info.error().Is(base::kNotExist)) return {};
  return nameTooLongAsRefusal(info.error());
}

int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

double rateKiBs(int64_t bytes, std::chrono::nanoseconds elapsed) {
  if (bytes <= 0 || elapsed.count() <= 0) return 0.0;
  // For example, 40960 bytes in 2 s gives 20.0 KiB/s. No bytes, or a non-positive duration, gives
  // 0 instead of a division by zero.
  return static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count() / 1024.0;
}

// Matches the names Run gives its temporary files: "." + name + "." + 24 lower-case hex digits +
// ".part". The size test guarantees at least one byte of name between the two dots, so ".x.part"
// is never taken for one, and neither is a name with non-hex digits.
bool isLeftoverUploadName(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  constexpr size_t kHexDigits = 24;
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  if (name.size() < kHexDigits + 3) return false;  // ".", a name of at least one byte, "."
  const std::string_view hex = name.substr(name.size() - kHexDigits);
  if (name[name.size() - kHexDigits - 1] != '.') return false;
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Holds only references. The storage, request, name and timing must outlive it, which
// writeRequestAtomically ensures by running it as a temporary.
class uploadWriting {
 public:
  uploadWriting(const UploadStorage& s, net::Request& r, const std::string& name,
                uploadTiming& timing)
      : s_(s), fs_(*s.FS), r_(r), name_(name), timing_(timing) {}

  Result<uploadResult> Run();

 private:
  // Measures UploadDirectory, where the temporary file grows, and keeps MinFreeBytes in reserve.
  Error spaceCheck(uint64_t bytes) const {
    return checkUploadSpace(*s_.FS, s_.UploadDirectory, s_.MinFreeBytes, bytes);
  }

  const UploadStorage& s_;
  platform::FileSystem& fs_;
  net::Request& r_;
  const std::string& name_;
  uploadTiming& timing_;
};

Result<uploadResult> uploadWriting::Run() {
  const base::Logger& log = *s_.Logger;
  const auto start = s_.Clock->Steady();
  const int64_t declared = r_.ContentLength;
  const std::string file = base::Quote(name_);
  log.Printf("upload stage=accepted file={} expected_bytes={} remote={} idle_timeout_ms={}", file,
             declared, base::Quote(r_.RemoteAddr), wholeMillis(s_.UploadIdleTimeout));

  // Both targets must stay directly inside their directories.
  const std::string stagingPath = base::JoinPath(s_.StagingDirectory, name_);
  // Comparing the parent of the joined path with the cleaned directory refuses any name that would
  // land elsewhere, such as one containing a slash, before anything touches the disk.
  if (base::DirPath(stagingPath) != base::CleanPath(s_.StagingDirectory))
    return Fail(outsideStaging());
  const std::string libraryPath = base::JoinPath(s_.LibraryDirectory, name_);
  if (base::DirPath(libraryPath) != base::CleanPath(s_.LibraryDirectory))
    return Fail(outsideLibrary());

  // Both clash checks come before any body byte is read, so a refusal costs no transfer. The
  // library goes first, so a name held in both gets the library message.
  if (Error err = refuseExisting(fs_, libraryPath, libraryClash())) return Fail(err);
  if (Error err = refuseExisting(fs_, stagingPath, stagingClash())) return Fail(err);

  // A declared length over the limit is refused at once. An unknown length, which is negative, is
  // planned as MaxBytes for both the preflight and the space guard's budget.
  if (declared >= 0 && declared > s_.MaxBytes) return Fail(tooLarge());
  const int64_t expected = declared >= 0 ? declared : s_.MaxBytes;

  const auto preflightStart = s_.Clock->Steady();
  // The preflight covers the whole expected size. Its timing is recorded before the early return,
  // so a refused preflight is timed too.
  Error preflight = spaceCheck(static_cast<uint64_t>(expected));
  timing_.preflightSpace.record(preflightStart, s_.Clock->Steady(), 0);
  if (preflight) return Fail(preflight);

  // 12 random bytes give the 24 hex digits that isLeftoverUploadName expects.
  Result<std::string> suffix = platform::randomHex(*s_.Random, 12);
  if (!suffix) return Fail(Error::Wrap("name temporary upload file", suffix.error()));
  const std::string tmpPath =
      base::JoinPath(s_.UploadDirectory, "." + name_ + "." + *suffix + ".part");
  // O_EXCL fails rather than reuse an existing file. 0600 is the mode the stored file keeps after
  // the rename.
  Result<int> fd = fs_.Open(tmpPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    return Fail(nameTooLongAsRefusal(Error::Wrap("create temporary upload file", fd.error())));
  }
  temporaryUpload tmp(fs_, tmpPath, *fd);
  // The lock tells a receiver starting later that this file is in use, not
  // left over from a crash. Without it, only that clean-up loses its guide.
  (void)fs_.Flock(tmp.fd(), LOCK_EX | LOCK_NB);

  // The reader chain, innermost first: the body cut at MaxBytes, timed into bodyRead, then a read
  // deadline that slides by the idle timeout but never past start + kUploadTotalLimit.
  limitedBody limited(r_, s_.MaxBytes, kUploadTooLarge);
  uploadTimedReader timedBody(limited, timing_.bodyRead, *s_.Clock);
  slidingDeadlineReader source(
      timedBody, s_.UploadIdleTimeout, start + kUploadTotalLimit,
      [this](std::chrono::nanoseconds left) {
        return r_.SetReadDeadline(net::DeadlineAfter(*s_.Clock, left));
      },
      *s_.Clock);
  fileWriter fileOut(fs_, tmp.fd());
  sha256Writer hash;
  if (Error err = hash.Init(*s_.Digest)) return Fail(err);
  const UploadSpaceCheck check = timedUploadSpaceCheck(
      *s_.Clock, [this](uint64_t bytes) { return spaceCheck(bytes); }, timing_.spaceCheck);

  const uploadCopy copied =
      copyUploadStream(r_.Context, source, fileOut, hash, check, expected, timing_, *s_.Clock);
  // The context's error is logged beside the read error, so a read broken by the client leaving is
  // told apart. The over-limit sentinel becomes 413, and API errors such as the guard's 507 pass
  // unchanged. Everything else, file write failures included, becomes 400 "upload_interrupted".
  if (copied.Err) {
    const Error ctxErr = r_.Context.Err();
    log.Printf(
        "upload stage=read file={} expected_bytes={} bytes={} elapsed_ms={} rate_kib_s={:.1f} "
        "outcome=error "
        "reason={} context_error={} error={}",
        file, declared, copied.Bytes, wholeMillis(timing_.streamElapsed),
        rateKiBs(copied.Bytes, timing_.streamElapsed),
        base::Quote(uploadReadFailureReason(copied.Err, ctxErr)),
        base::Quote(ctxErr ? ctxErr.text() : ""), base::Quote(copied.Err.text()));
    if (copied.Err.Is(kUploadTooLarge)) return Fail(tooLarge());
    if (copied.Err.AsApi() != nullptr) return Fail(copied.Err);
    return Fail(interrupted());
  }

  // The last body read leaves a deadline set on the connection; clearing it keeps that deadline
  // from outliving the body.
  if (Error err = r_.SetReadDeadline(net::kNoDeadline)) {
    log.Printf("upload stage=read_deadline_clear file={} outcome=error error={}", file,
               base::Quote(err.text()));
    return Fail(Error::Wrap("clear upload read deadline", err));
  }
  log.Printf(
      "upload stage=read file={} expected_bytes={} bytes={} elapsed_ms={} rate_kib_s={:.1f} "
      "outcome=ok",
      file, declared, copied.Bytes, wholeMillis(timing_.streamElapsed),
      rateKiBs(copied.Bytes, timing_.streamElapsed));
  // The checks run in this order: empty, then over the limit, then a declared length not met
  // (declared 10 with 3 bytes read gives "incomplete"). The digest is finalised only for an
  // accepted size.
  if (copied.Bytes == 0) return Fail(emptyFile());
  if (copied.Bytes > s_.MaxBytes) return Fail(tooLarge());
  if (declared >= 0 && declared != copied.Bytes) return Fail(incomplete());
  Result<std::string> digest = hash.HexDigest();
  if (!digest) return Fail(digest.error());

  const auto syncStart = s_.Clock->Steady();
  // fsync comes before the rename, so the staged name only ever points at data that reached the
  // disk.
  if (Error err = fs_.Fsync(tmp.fd())) {
    log.Printf("upload stage=sync file={} bytes={} elapsed_ms={} outcome=error error={}", file,
               copied.Bytes, wholeMillis(s_.Clock->Steady() - syncStart), base::Quote(err.text()));
    return Fail(Error::Wrap("flush upload", err));
  }
  log.Printf("upload stage=sync file={} bytes={} elapsed_ms={} outcome=ok", file, copied.Bytes,
             wholeMillis(s_.Clock->Steady() - syncStart));
  if (Error err = tmp.Close()) return Fail(Error::Wrap("close upload", err));

  // Another request may have stored the name while this body streamed.
  if (Error err = refuseExisting(fs_, stagingPath, stagingClash())) return Fail(err);
  const auto renameStart = s_.Clock->Steady();
  // The rename error names the staging directory, which is taken out of the logged text.
  if (Error err = fs_.Rename(tmp.path(), stagingPath)) {
    log.Printf("upload stage=rename file={} elapsed_ms={} outcome=error error={}", file,
               wholeMillis(s_.Clock->Steady() - renameStart),
               base::Quote(StagingRelative(err.text(), s_.StagingDirectory)));
    return Fail(nameTooLongAsRefusal(Error::Wrap("store upload", err)));
  }
  // The temporary name no longer exists, so the destructor must not unlink it.
  tmp.Keep();
  log.Printf("upload stage=complete file={} bytes={} elapsed_ms={} outcome=ok", file, copied.Bytes,
             wholeMillis(s_.Clock->Steady() - start));
  return uploadResult{copied.Bytes, name_, *digest, true};
}

}  // namespace

// For each form of the directory, "dir/" is replaced by nothing, then a remaining bare "dir" by
// "." Each search resumes after the inserted text, so a replacement is never matched again. Empty,
// "/" and "." are skipped because stripping them would cut into any path. With staging "/s/T",
// "rename /u/.a.part /s/T/a.epub" becomes "rename /u/.a.part a.epub".
std::string StagingRelative(std::string_view text, const std::string& stagingDirectory) {
  std::string out(text);
  // The clean form first, then the form as configured, if it differs.
  for (const std::string& dir : {base::CleanPath(stagingDirectory), stagingDirectory}) {
    if (dir.empty() || dir == "/" || dir == ".") continue;
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{dir + "/", ""}, {dir, "."}}) {
      for (size_t at = out.find(from); at != std::string::npos;
           at = out.find(from, at + to.size())) {
        out.replace(at, from.size(), to);
      }
    }
  }
  return out;
}

// The reserve is subtracted only after free >= reserve is known, so the unsigned difference cannot
// wrap. With a 64 MiB reserve, reserve + 999 bytes free refuses 1000 bytes, while exactly the
// reserve still accepts 0 bytes.
Error checkUploadSpace(platform::FileSystem& fs, const std::string& directory,
                       uint64_t minFreeBytes, uint64_t bytes) {
  Result<platform::FsStat> st = fs.Statfs(directory);
  if (!st) return storageUnavailable();
  const uint64_t free = st->AvailableBytes();
  if (free < minFreeBytes || free - minFreeBytes < bytes) return insufficientStorage();
  return {};
}

Result<size_t> limitedBody::Read(std::span<uint8_t> buf) {
  if (over_) return Fail(overError_);
  // One byte beyond the limit is enough to tell a body that ends exactly
  // there from one that goes on.
  const size_t want = std::min<uint64_t>(buf.size(), static_cast<uint64_t>(remaining_) + 1);
  // With 10 bytes left, a read of 11 returns the 10 kept and marks the body over, so the next call
  // fails. With 0 left, one more byte fails at once, while the end of the body still reads 0.
  Result<size_t> n = r_.ReadBody(buf.first(want));
  if (!n) return n;
  if (static_cast<int64_t>(*n) <= remaining_) {
    remaining_ -= static_cast<int64_t>(*n);
    return n;
  }
  over_ = true;
  const auto kept = static_cast<size_t>(remaining_);
  remaining_ = 0;
  if (kept == 0) return Fail(overError_);
  return kept;
}

// The idle deadline is used unless it would pass the hard one, and expiry records which was set.
// With a 30 min limit, a read at 29 min gets 1 min rather than 75 s. A failure to set the deadline
// returns before any read.
Result<size_t> slidingDeadlineReader::Read(std::span<uint8_t> buf) {
  const auto now = clock_.Steady();
  auto deadline = now + idleTimeout_;
  const base::Sentinel* expiry = &kUploadIdleTimeout;
  if (deadline > hardDeadline_) {
    deadline = hardDeadline_;
    expiry = &kUploadTotalTimeout;
  }
  if (Error err = setReadDeadline_(deadline - now))
    return Fail(Error::Wrap("set upload read deadline", err));
  Result<size_t> n = reader_.Read(buf);
  if (!n && n.error().Is(net::kTimeout)) return Fail(Error::Detail(*expiry, n.error().text()));
  return n;
}

// credit_ is what the last check cleared that is still unwritten. When a chunk exceeds it, the
// clearance is min(budget, 4 MiB), or the budget once it is negative, but never less than the
// chunk. Only a successful write spends credit and budget. With a 10 MiB budget and 32 KiB chunks,
// the checks are 4, 4 and 2 MiB, then 32 KiB per chunk beyond.
Error uploadSpaceGuard::Write(std::span<const uint8_t> chunk) {
  const auto length = static_cast<int64_t>(chunk.size());
  if (credit_ < length) {
    int64_t clearance = budget_ >= 0 ? std::min(budget_, kUploadSpaceCheckBytes) : budget_;
    clearance = std::max(clearance, length);
    if (Error err = check_(static_cast<uint64_t>(clearance))) return err;
    credit_ = clearance;
  }
  Error err = writer_.Write(chunk);
  const int64_t written = err ? 0 : length;
  credit_ -= written;
  budget_ -= written;
  return err;
}

uploadCopy copyUploadStream(const base::Context& ctx, UploadReader& source, UploadWriter& file,
                            UploadWriter& hash, const UploadSpaceCheck& spaceCheck,
                            int64_t expectedBytes, uploadTiming& timing, platform::Clock& clock) {
  uploadTimedWriter timedFile(file, timing.fileWrite, clock);
  uploadTimedWriter timedHash(hash, timing.hashWrite, clock);
  teeWriter both(timedFile, timedHash);
  uploadSpaceGuard guard(both, spaceCheck, expectedBytes);
  std::array<uint8_t, kUploadChunkBytes> buf;
  uploadCopy copied;
  const auto start = clock.Steady();
  for (;;) {
    // The context is checked before each read, so a cancelled request stops between chunks. A read
    // of 0 ends the copy normally.
    if (Error err = ctx.Err()) {
      copied.Err = err;
      break;
    }
    Result<size_t> n = source.Read(buf);
    if (!n) {
      copied.Err = n.error();
      break;
    }
    if (*n == 0) break;
    if (Error err = guard.Write(std::span<const uint8_t>(buf.data(), *n))) {
      copied.Err = err;
      break;
    }
    // Bytes counts only chunks the guard accepted, and the stream timing is filled on every exit.
    copied.Bytes += static_cast<int64_t>(*n);
  }
  timing.streamElapsed = clock.Steady() - start;
  timing.streamBytes = copied.Bytes;
  return copied;
}

// Read-error sentinels are tested first, so a timeout that coincides with a cancelled context is
// still reported as a timeout.
std::string uploadReadFailureReason(const Error& readErr, const Error& ctxErr) {
  if (readErr.Is(kUploadIdleTimeout)) return "idle_timeout";
  if (readErr.Is(kUploadTotalTimeout)) return "total_timeout";
  if (readErr.Is(kUploadTooLarge)) return "max_bytes";
  if (ctxErr.Is(base::kCanceled)) return "connection_canceled";
  return "read_error";
}

Result<uploadResult> writeRequestAtomically(const UploadStorage& storage, net::Request& r,
                                            const std::string& name) {
  uploadTiming timing;
  Result<uploadResult> result = uploadWriting(storage, r, name, timing).Run();
  // The timing line is logged on success and failure alike, with an empty error on success.
  timing.log(*storage.Logger, name, r.ContentLength, result ? Error() : result.error());
  return result;
}

std::vector<std::string> removeLeftoverUploads(platform::FileSystem& fs,
                                               const std::string& uploadDirectory) {
  std::vector<std::string> removed;
  Result<std::vector<std::string>> entries = fs.ReadDir(uploadDirectory);
  if (!entries) return removed;  // Nothing can be cleaned in a directory that cannot be listed.
  for (const std::string& entry : *entries) {
    if (!isLeftoverUploadName(entry)) continue;
    const std::string path = base::JoinPath(uploadDirectory, entry);
    // O_NONBLOCK and O_NOFOLLOW: whatever sits under the name is examined, never waited on or
    // followed.
    Result<int> fd = fs.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (!fd) continue;
    platform::UniqueFd file(fs, *fd);
    Result<platform::FileInfo> info = fs.Fstat(file.get());
    // Directories and other non-regular entries are left alone, even when named like a temporary
    // file.
    if (!info || !info->IsRegular()) continue;
    // An upload in progress holds its lock; a killed receiver's lock died with it.
    if (fs.Flock(file.get(), LOCK_EX | LOCK_NB)) continue;
    // Unlink returns an empty error on success, so only names actually removed are reported. The
    // lock taken here goes when the descriptor closes.
    if (!fs.Unlink(path)) removed.push_back(entry);
  }
  return removed;
}

}  // namespace inkrelay::receiver
