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
#include "base/utf8.h"
#include "net/handler.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "platform/random.h"
#include "receiver/http_front.h"
#include "receiver/server.h"

namespace inkrelay::receiver {

using base::Error;
using base::Fail;
using base::Result;
using std::chrono::steady_clock;

class UploadDigest {
 public:
  explicit UploadDigest(EVP_MD* digest) : md(digest) {}
  ~UploadDigest() { EVP_MD_free(md); }
  UploadDigest(const UploadDigest&) = delete;
  UploadDigest& operator=(const UploadDigest&) = delete;

  EVP_MD* const md;
};

Result<std::shared_ptr<const UploadDigest>> FetchUploadDigest() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (md == nullptr) return Fail(Error::Text("fetch sha256 from openssl"));
  return std::make_shared<const UploadDigest>(md);
}

namespace {

constexpr size_t kMaxNameCodePoints = 180;

Error invalidName() {
  return Error::Api(400, "invalid_file_name", "文件名为空、过长或不是有效 UTF-8");
}
Error unsafeName() {
  return Error::Api(400, "invalid_file_name", "文件名包含不允许的路径或控制字符");
}
Error unsupportedType() {
  return Error::Api(415, "unsupported_file_type", "只接收 EPUB、KEPUB EPUB、TXT 和 CBZ");
}
Error invalidBatch() { return Error::Api(400, "invalid_batch", "传输批次标识无效"); }
Error batchConflict() {
  return Error::Api(409, "batch_conflict",
                    "批次已完成或接收器仍有其他未完成批次，请先核对传输状态");
}
Error batchLimit() {
  return Error::Api(409, "session_batch_limit", "本次开启已完成 128 批，请结束后重新开启无线传输");
}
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

// Code points of valid UTF-8 text.
size_t codePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// True for U+0000 to U+001F and U+007F to U+009F in valid UTF-8. The C1
// controls are encoded as C2 80 to C2 9F.
bool hasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return asciiLower(c); });
  return out;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 in any case, alone or before a dot:
// names that FAT-formatted storage and the systems that mount it treat as devices.
bool reservedDeviceName(std::string_view name) {
  const std::string stem = asciiLower(name.substr(0, name.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool validBatchID(std::string_view id) {
  if (id.size() < 16 || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The request body cut at a limit, as the connection reads it. Reading past
// the limit fails with kUploadTooLarge; the bytes up to the limit come first.
class limitedBody final : public UploadReader {
 public:
  limitedBody(net::Request& r, int64_t limit) : r_(r), remaining_(limit) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (over_) return Fail(kUploadTooLarge);
    // One byte beyond the limit is enough to tell a body that ends exactly
    // there from one that goes on.
    const size_t want = std::min<uint64_t>(buf.size(), static_cast<uint64_t>(remaining_) + 1);
    Result<size_t> n = r_.ReadBody(buf.first(want));
    if (!n) return n;
    if (static_cast<int64_t>(*n) <= remaining_) {
      remaining_ -= static_cast<int64_t>(*n);
      return n;
    }
    over_ = true;
    const auto kept = static_cast<size_t>(remaining_);
    remaining_ = 0;
    if (kept == 0) return Fail(kUploadTooLarge);
    return kept;
  }

 private:
  net::Request& r_;
  int64_t remaining_;
  bool over_ = false;
};

// Writes the body into the temporary file and, every few MiB, sets the
// kernel writing it out, so that the flush after the last byte has little
// left to wait for.
class fileWriter final : public UploadWriter {
 public:
  fileWriter(platform::FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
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
  ~temporaryUpload() {
    fd_.reset();
    if (!kept_) (void)fs_.Unlink(path_);  // The upload's own failure is what gets reported.
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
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
  return base::ErrnoOf(err) == ENAMETOOLONG ? invalidName() : err;
}

// Whether a path exists, without following links: a clash error when it does,
// the status error when that is not "does not exist".
Error refuseExisting(platform::FileSystem& fs, const std::string& path, const Error& clash) {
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
  return static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count() / 1024.0;
}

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

class uploadWriting {
 public:
  uploadWriting(const UploadStorage& s, net::Request& r, const std::string& name,
                uploadTiming& timing)
      : s_(s), fs_(*s.FS), r_(r), name_(name), timing_(timing) {}

  Result<uploadResult> Run();

 private:
  Error spaceCheck(uint64_t bytes) const {
    return checkUploadSpace(s_.DiskFreeBytes, s_.UploadDirectory, s_.MinFreeBytes, bytes);
  }

  const UploadStorage& s_;
  platform::FileSystem& fs_;
  net::Request& r_;
  const std::string& name_;
  uploadTiming& timing_;
};

Result<uploadResult> uploadWriting::Run() {
  const base::Logger& log = *s_.Logger;
  const auto start = s_.Now();
  const int64_t declared = r_.ContentLength;
  const std::string file = base::Quote(name_);
  log.Printf("upload stage=accepted file={} expected_bytes={} remote={} idle_timeout_ms={}", file,
             declared, base::Quote(r_.RemoteAddr), wholeMillis(s_.UploadIdleTimeout));

  // Both targets must stay directly inside their directories.
  const std::string stagingPath = base::JoinPath(s_.StagingDirectory, name_);
  if (base::DirPath(stagingPath) != base::CleanPath(s_.StagingDirectory))
    return Fail(outsideStaging());
  const std::string libraryPath = base::JoinPath(s_.LibraryDirectory, name_);
  if (base::DirPath(libraryPath) != base::CleanPath(s_.LibraryDirectory))
    return Fail(outsideLibrary());

  if (Error err = refuseExisting(fs_, libraryPath, libraryClash())) return Fail(err);
  if (Error err = refuseExisting(fs_, stagingPath, stagingClash())) return Fail(err);

  if (declared >= 0 && declared > s_.MaxBytes) return Fail(tooLarge());
  const int64_t expected = declared >= 0 ? declared : s_.MaxBytes;

  const auto preflightStart = s_.Now();
  Error preflight = spaceCheck(static_cast<uint64_t>(expected));
  timing_.preflightSpace.record(preflightStart, s_.Now(), 0);
  if (preflight) return Fail(preflight);

  Result<std::string> suffix = platform::randomHex(*s_.Random, 12);
  if (!suffix) return Fail(Error::Wrap("name temporary upload file", suffix.error()));
  const std::string tmpPath =
      base::JoinPath(s_.UploadDirectory, "." + name_ + "." + *suffix + ".part");
  Result<int> fd = fs_.Open(tmpPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    return Fail(nameTooLongAsRefusal(Error::Wrap("create temporary upload file", fd.error())));
  }
  temporaryUpload tmp(fs_, tmpPath, *fd);
  // The lock tells a receiver starting later that this file is in use, not
  // left over from a crash. Without it, only that clean-up loses its guide.
  (void)fs_.Flock(tmp.fd(), LOCK_EX | LOCK_NB);

  limitedBody limited(r_, s_.MaxBytes);
  uploadTimedReader timedBody(limited, timing_.bodyRead, s_.Now);
  slidingDeadlineReader source(
      timedBody, s_.UploadIdleTimeout, start + kUploadTotalLimit,
      [this](steady_clock::time_point deadline) { return r_.SetReadDeadline(deadline); }, s_.Now);
  fileWriter fileOut(fs_, tmp.fd());
  sha256Writer hash;
  if (Error err = hash.Init(*s_.Digest)) return Fail(err);
  const UploadSpaceCheck check = timedUploadSpaceCheck(
      s_.Now, [this](uint64_t bytes) { return spaceCheck(bytes); }, timing_.spaceCheck);

  const uploadCopy copied =
      copyUploadStream(r_.Context, source, fileOut, hash, check, expected, timing_, s_.Now);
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
  if (copied.Bytes == 0) return Fail(emptyFile());
  if (copied.Bytes > s_.MaxBytes) return Fail(tooLarge());
  if (declared >= 0 && declared != copied.Bytes) return Fail(incomplete());
  Result<std::string> digest = hash.HexDigest();
  if (!digest) return Fail(digest.error());

  const auto syncStart = s_.Now();
  if (Error err = fs_.Fsync(tmp.fd())) {
    log.Printf("upload stage=sync file={} bytes={} elapsed_ms={} outcome=error error={}", file,
               copied.Bytes, wholeMillis(s_.Now() - syncStart), base::Quote(err.text()));
    return Fail(Error::Wrap("flush upload", err));
  }
  log.Printf("upload stage=sync file={} bytes={} elapsed_ms={} outcome=ok", file, copied.Bytes,
             wholeMillis(s_.Now() - syncStart));
  if (Error err = tmp.Close()) return Fail(Error::Wrap("close upload", err));

  // Another request may have stored the name while this body streamed.
  if (Error err = refuseExisting(fs_, stagingPath, stagingClash())) return Fail(err);
  const auto renameStart = s_.Now();
  if (Error err = fs_.Rename(tmp.path(), stagingPath)) {
    log.Printf("upload stage=rename file={} elapsed_ms={} outcome=error error={}", file,
               wholeMillis(s_.Now() - renameStart), base::Quote(err.text()));
    return Fail(nameTooLongAsRefusal(Error::Wrap("store upload", err)));
  }
  tmp.Keep();
  log.Printf("upload stage=complete file={} bytes={} elapsed_ms={} outcome=ok", file, copied.Bytes,
             wholeMillis(s_.Now() - start));
  return uploadResult{copied.Bytes, name_, *digest, true};
}

}  // namespace

Result<std::string> ValidateUploadName(std::string_view name) {
  if (name.empty() || !base::ValidUTF8(name) || codePoints(name) > kMaxNameCodePoints) {
    return Fail(invalidName());
  }
  // A name without separators is its own last path element. The other
  // characters are ones the library's FAT file system cannot hold.
  if (name.find_first_of("/\\?:*\"<>|") != std::string_view::npos) return Fail(unsafeName());
  if (name.back() == '.' || name.back() == ' ') return Fail(unsafeName());
  if (reservedDeviceName(name)) return Fail(unsafeName());
  if (hasControlCharacter(name)) return Fail(unsafeName());
  const std::string lower = asciiLower(name);
  for (std::string_view suffix : kAcceptedExtensions) {
    if (lower.ends_with(suffix)) return std::string(name);
  }
  return Fail(unsupportedType());
}

Result<std::string> requestBatchID(const net::Request& r) {
  std::string batch = r.Query.Get("batch");
  if (!batch.empty() && !validBatchID(batch)) return Fail(invalidBatch());
  return batch;
}

Error checkUploadBatch(const std::string& requested, const std::string& open, bool staged,
                       bool published, size_t receipts) {
  const bool batchOpen = !open.empty() || staged;
  const bool conflict = published || (batchOpen && requested != open);
  const bool limit = receipts >= kMaxBatchesPerSession && open.empty();
  if (conflict) return batchConflict();
  if (limit) return batchLimit();
  return {};
}

base::OrderedJson uploadResultJSON(const uploadResult& r) {
  base::OrderedJson j;
  j["bytes"] = r.Bytes;
  j["fileName"] = r.FileName;
  j["sha256"] = r.SHA256;
  j["stored"] = r.Stored;
  return j;
}

Error checkUploadSpace(const DiskFreeFunc& diskFree, const std::string& directory,
                       uint64_t minFreeBytes, uint64_t bytes) {
  Result<uint64_t> free = diskFree(directory);
  if (!free) return storageUnavailable();
  if (*free < minFreeBytes || *free - minFreeBytes < bytes) return insufficientStorage();
  return {};
}

Result<size_t> slidingDeadlineReader::Read(std::span<uint8_t> buf) {
  auto deadline = now_() + idleTimeout_;
  const base::Sentinel* expiry = &kUploadIdleTimeout;
  if (deadline > hardDeadline_) {
    deadline = hardDeadline_;
    expiry = &kUploadTotalTimeout;
  }
  if (Error err = setReadDeadline_(deadline))
    return Fail(Error::Wrap("set upload read deadline", err));
  Result<size_t> n = reader_.Read(buf);
  if (!n && n.error().Is(net::kTimeout)) return Fail(Error::Detail(*expiry, n.error().text()));
  return n;
}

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
                            int64_t expectedBytes, uploadTiming& timing, const SteadyNow& now) {
  uploadTimedWriter timedFile(file, timing.fileWrite, now);
  uploadTimedWriter timedHash(hash, timing.hashWrite, now);
  teeWriter both(timedFile, timedHash);
  uploadSpaceGuard guard(both, spaceCheck, expectedBytes);
  std::array<uint8_t, kUploadChunkBytes> buf;
  uploadCopy copied;
  const auto start = now();
  for (;;) {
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
    copied.Bytes += static_cast<int64_t>(*n);
  }
  timing.streamElapsed = now() - start;
  timing.streamBytes = copied.Bytes;
  return copied;
}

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
    if (!info || !info->IsRegular()) continue;
    // An upload in progress holds its lock; a killed receiver's lock died with it.
    if (fs.Flock(file.get(), LOCK_EX | LOCK_NB)) continue;
    if (!fs.Unlink(path)) removed.push_back(entry);
  }
  return removed;
}

}  // namespace inkrelay::receiver

namespace inkrelay::receiver {

namespace {

Error slotTaken() {
  return Error::Api(429, "receiver_busy", "Kobo 正在接收另一个文件，请稍后重试");
}
Error sessionCompleted() {
  return Error::Api(409, "session_completed", "本次传书已经完成，请重新开启会话");
}

}  // namespace

void Server::handleUpload(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors) {
  if (!ticketValid(r.Query.Get("ticket"))) return sendAPIError(w, ticketRefusal(), cors);
  Result<std::string> name = ValidateUploadName(r.Query.Get("name"));
  if (!name) return sendAPIError(w, name.error(), cors);

  if (uploadSlot_.exchange(true)) return sendAPIError(w, slotTaken(), cors);
  // Declared before the operation's guard so that the token goes back last.
  SlotRelease slot{uploadSlot_};
  bool completed = false;
  {
    std::lock_guard lock(stateMu_);
    completed = completed_;
  }
  if (completed) return sendAPIError(w, sessionCompleted(), cors);
  if (Error err = beginOperation()) return sendAPIError(w, err, cors);
  OperationEnd operation{*this};

  Result<std::string> batch = requestBatchID(r);
  if (!batch) return sendAPIError(w, batch.error(), cors);
  Error refusal;
  {
    std::lock_guard lock(stateMu_);
    // A batch whose files are already in the library takes no more, and
    // none other starts before its completion is through.
    const bool published = movedNotDurable_ || (!batch->empty() && batchReceipts_.contains(*batch));
    refusal =
        checkUploadBatch(*batch, batchID_, !uploaded_.empty(), published, batchReceipts_.size());
  }
  if (refusal) return sendAPIError(w, refusal, cors);
  if (Error err = ensureStagingDirectory()) {
    config_.Logger->Printf("upload {} failed: {}", base::Quote(*name), err.text());
    return sendAPIError(w, err, cors);
  }

  UploadStorage storage;
  storage.UploadDirectory = config_.UploadDirectory;
  storage.StagingDirectory = stagingDirectory_;
  storage.LibraryDirectory = config_.LibraryDirectory;
  storage.MaxBytes = config_.MaxBytes;
  storage.MinFreeBytes = config_.MinFreeBytes;
  storage.UploadIdleTimeout = config_.UploadIdleTimeout;
  storage.FS = env_.FS.get();
  storage.Random = env_.Random.get();
  storage.Digest = uploadDigest_.get();
  storage.DiskFreeBytes = env_.DiskFreeBytes;
  storage.Now = [] { return steady_clock::now(); };
  storage.Logger = config_.Logger.get();
  Result<uploadResult> stored = writeRequestAtomically(storage, r, *name);
  if (!stored) {
    config_.Logger->Printf("upload {} failed: {}", base::Quote(*name), stored.error().text());
    return sendAPIError(w, stored.error(), cors);
  }
  {
    std::lock_guard lock(stateMu_);
    batchID_ = *batch;
    uploaded_.insert(*name);
  }
  config_.Logger->Printf("uploaded {} ({} bytes) to session staging", base::Quote(stored->FileName),
                         stored->Bytes);
  sendJSON(w, 201, uploadResultJSON(*stored), cors);
}

}  // namespace inkrelay::receiver
