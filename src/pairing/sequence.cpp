/*
 * Keeps a per-device counter in a small JSON file, guarded by an exclusive flock on a sibling
 * ".lock" file. InitializePairingSequence writes the file with reservedThrough 0.
 * OpenPairingSequence takes the lock, reads and decodes the stored reservation, and passes both
 * the lock and the reservation to a PairingSequence. Its Next raises the reservation one block at
 * a time, writing and flushing the file before it returns any number from the new block.
 * openDevicePairingState joins this to the device identity file, and each of these entry points
 * releases the lock on its failure paths.
 */
#include "pairing/sequence.h"

#include <fcntl.h>
#include <sys/file.h>

#include <span>

#include "base/json.h"
#include "base/paths.h"
#include "platform/files.h"

namespace inkrelay::pairing {

using base::Error;
using base::Fail;
using base::OrderedJson;
using base::Result;

namespace {

// The highest reservation that Next may still raise. Stored reservations are multiples of 256, so
// the last one raised is 2^53 - 512, which becomes 2^53 - 256. From 2^53 - 256, which is above
// 2^53 - 257, Next reports exhaustion, so no file ever holds a value that
// DecodePairingSequenceState would reject as 2^53 or more.
constexpr uint64_t kLastReservation = kPairingSequenceLimit - kPairingSequenceBlock - 1;

// OrderedJson keeps insertion order, so the bytes are always
// {"version":1,"deviceId":…,"reservedThrough":N} in that order, and the tests compare them byte
// for byte.
std::string encodeState(const std::string& deviceID, uint64_t reservedThrough) {
  OrderedJson v;
  v["version"] = 1;
  v["deviceId"] = deviceID;
  v["reservedThrough"] = reservedThrough;
  return base::CompactJSON(v);
}

// An empty Error means success; callers test it with "if (Error err = …)".
Error configurationCheck(const std::string& path, const std::string& deviceID) {
  if (path.empty() || !ValidDeviceID(deviceID)) {
    return Error::Text("invalid pairing sequence configuration");
  }
  return {};
}

// The length of the JSON object at the start of text (after white space), or
// nothing when text does not begin with a complete object. Only braces outside
// strings count, which is all it takes to find where the first object ends.
std::optional<size_t> firstObjectEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size() || text[i] != '{') return std::nullopt;
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the character after a backslash, so an escaped quote such as \" does not end the
      // string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  // The text ran out inside the object or inside a string.
  return std::nullopt;
}

// Reads the file from its start until end of file or limit bytes.
Result<std::string> readUpTo(platform::FileSystem& fs, int fd, const std::string& path,
                             size_t limit) {
  // The buffer is sized once and filled by repeated reads, because one Read may return fewer bytes
  // than asked. A return of 0 means end of file.
  std::string bytes(limit, '\0');
  size_t used = 0;
  while (used < limit) {
    Result<size_t> n = fs.Read(fd, std::span(reinterpret_cast<uint8_t*>(bytes.data()) + used,
                                             limit - used));
    if (!n) return Fail(Error::Wrap(path, n.error()));
    if (*n == 0) break;
    used += *n;
  }
  // Drops the unfilled tail. A caller passing limit = max + 1 can then spot an oversized file from
  // the length alone: a 5000-byte file comes back as 4097 bytes.
  bytes.resize(used);
  return bytes;
}

}  // namespace

// Checked in the order whose first failure names the problem.
Result<uint64_t> DecodePairingSequenceState(std::string_view bytes, const std::string& deviceID) {
  const Error invalidState = Error::Text("invalid pairing sequence state");
  // Checked before parsing, so a file padded past 4096 bytes is a state error even if its trailing
  // data is only white space.
  if (bytes.size() > kMaxPairingSequenceBytes) return Fail(invalidState);
  std::optional<size_t> end = firstObjectEnd(bytes);
  if (!end) return Fail(invalidState);
  // Only the first object is parsed. Whatever follows it is judged last, so that a bad reservation
  // followed by junk reports the reservation.
  Result<OrderedJson> v = base::ParseStrictJSON(bytes.substr(0, *end));
  if (!v || !v->is_object() ||
      base::RequireKnownMembers(*v, {"version", "deviceId", "reservedThrough"})) {
    return Fail(invalidState);
  }
  auto version = v->find("version");
  auto id = v->find("deviceId");
  auto reserved = v->find("reservedThrough");
  // Members of the wrong type are a decoding failure, like an unknown member.
  if (version != v->end() && !version->is_null() && !version->is_number_integer())
    return Fail(invalidState);
  if (id != v->end() && !id->is_null() && !id->is_string()) return Fail(invalidState);
  // A negative number such as -256 is an integer but not unsigned, and "256" is a string, so both
  // fail here as state errors rather than as reservation errors.
  if (reserved != v->end() && !reserved->is_null() && !reserved->is_number_unsigned())
    return Fail(invalidState);
  if (version == v->end() || version->is_null() || *version != 1) return Fail(invalidState);
  if (id == v->end() || id->is_null() || id->get_ref<const std::string&>() != deviceID)
    return Fail(invalidState);
  // A missing or null reservation gets the reservation error, while a missing or null version or
  // id gets the state error.
  if (reserved == v->end() || reserved->is_null()) {
    return Fail(Error::Text("invalid pairing sequence reservation"));
  }
  const uint64_t through = reserved->get<uint64_t>();
  // For example, 300 % 256 = 44 is refused, and so is 2^53 itself.
  if (through >= kPairingSequenceLimit || through % kPairingSequenceBlock != 0) {
    return Fail(Error::Text("invalid pairing sequence reservation"));
  }
  // Only white space may follow the object. A second object, such as stateText(256) followed by
  // stateText(512), fails here.
  for (char c : bytes.substr(*end)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return Fail(Error::Text("trailing pairing sequence data"));
    }
  }
  return through;
}

Result<PairingSequenceUnlock> lockPairingSequence(platform::FileSystem& fs,
                                                  const std::string& lockPath) {
  // O_CREAT makes the lock file exist from the first use on.
  Result<int> fd = fs.Open(lockPath, O_RDWR | O_CREAT, 0600);
  if (!fd) return Fail(fd.error());
  // LOCK_NB makes a second holder fail at once instead of waiting. This includes another
  // descriptor in the same process, since each Open makes its own open file description.
  if (Error err = fs.Flock(*fd, LOCK_EX | LOCK_NB)) {
    (void)fs.Close(*fd);  // The refusal is the error that matters.
    return Fail(err);
  }
  // Closing the descriptor is what releases the lock.
  return PairingSequenceUnlock([&fs, fd = *fd] { return fs.Close(fd); });
}

// Private; only OpenPairingSequence builds one, after taking the lock and decoding the
// reservation.
PairingSequence::PairingSequence(platform::FileSystem& fs, platform::Random& random,
                                 std::string path, std::string deviceID, uint64_t reservedThrough,
                                 PairingSequenceUnlock unlock)
    : fs_(fs),
      random_(random),
      path_(std::move(path)),
      deviceID_(std::move(deviceID)),
      reservedThrough_(reservedThrough),
      // Every number up to the stored reservation counts as used, whether or
      // not an earlier run sent it.
      next_(reservedThrough + 1),
      unlock_(std::move(unlock)) {}

PairingSequence::~PairingSequence() { (void)Close(); }  // Nobody is left to hear about it.

uint64_t PairingSequence::ReservedThrough() const {
  std::lock_guard lock(mu_);
  return reservedThrough_;
}

// Example: a sequence opened with reservedThrough 256 starts at next_ 257. The first call writes
// 512, then returns 257. The calls returning 258 to 512 write nothing, and the call returning 513
// writes 768.
Result<uint64_t> PairingSequence::Next() {
  std::lock_guard lock(mu_);
  // failed_ is never cleared, so one failed reservation makes every later call fail until the file
  // is opened again.
  if (closed_ || failed_) return Fail(Error::Text("pairing sequence unavailable"));
  if (next_ > reservedThrough_) {
    if (reservedThrough_ > kLastReservation) {
      failed_ = true;
      return Fail(Error::Text("pairing sequence exhausted"));
    }
    const uint64_t raised = reservedThrough_ + kPairingSequenceBlock;
    // The block is ours only once the file says so on storage; a number handed
    // out before that could be handed out again after a power cut.
    if (platform::writeFileAtomically(fs_, random_, path_, encodeState(deviceID_, raised), 0600)) {
      // The in-memory reservation is left as it was, but the file may already hold the raised
      // value. The next opening then starts beyond whatever reached storage.
      failed_ = true;
      return Fail(Error::Text("pairing sequence reservation failed"));
    }
    if (platform::persistForceWifiPathAndDirectory(fs_, path_)) {
      failed_ = true;
      return Fail(Error::Text("pairing sequence persistence unconfirmed"));
    }
    // Raised only after both the write and the flush succeed.
    reservedThrough_ = raised;
  }
  return next_++;
}

// closed_ is set before the unlock runs, so a later call returns success even if this unlock
// reported an error.
Error PairingSequence::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // std::exchange empties unlock_ first, so the lock's descriptor is closed at most once.
  return std::exchange(unlock_, nullptr)();
}

Error InitializePairingSequence(platform::FileSystem& fs, const std::string& path,
                                const std::string& deviceID) {
  if (Error err = configurationCheck(path, deviceID)) return err;
  // Creates every missing directory of the path with mode 0700.
  if (Error err = platform::MkdirAll(fs, base::DirPath(path), 0700)) return err;
  Result<PairingSequenceUnlock> unlock = lockPairingSequence(fs, path + ".lock");
  if (!unlock) return unlock.error();
  // Its destructor releases the lock on every return below, successful or not.
  struct Release {
    PairingSequenceUnlock& unlock;
    ~Release() { (void)unlock(); }  // Only a close; the file is already on storage or failed.
  } release{*unlock};

  // O_EXCL makes an existing file an error and leaves its contents untouched.
  Result<int> fd = fs.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fd.error();
  const std::string state = encodeState(deviceID, 0);
  Error writeErr = fs.Write(*fd, std::span(reinterpret_cast<const uint8_t*>(state.data()), state.size()));
  // Fsync runs only after a successful write, but the descriptor is closed in every case.
  Error syncErr = writeErr ? Error() : fs.Fsync(*fd);
  Error closeErr = fs.Close(*fd);
  if (writeErr || syncErr || closeErr) {
    // The message names the first failure in write, sync, close order, and the joined error keeps
    // all three.
    return Error::Join("create pairing sequence " + path + ": " +
                           (writeErr ? writeErr : syncErr ? syncErr : closeErr).text(),
                       {writeErr, syncErr, closeErr});
  }
  // Flushes both the new file and its directory entry.
  return platform::persistForceWifiPathAndDirectory(fs, path);
}

Result<std::unique_ptr<PairingSequence>> OpenPairingSequence(platform::FileSystem& fs,
                                                             platform::Random& random,
                                                             const std::string& path,
                                                             const std::string& deviceID) {
  if (Error err = configurationCheck(path, deviceID)) return Fail(err);
  Result<PairingSequenceUnlock> unlock = lockPairingSequence(fs, path + ".lock");
  if (!unlock) return Fail(unlock.error());
  // Used for each failure after the lock is taken, until the unlock moves into the sequence.
  auto fail = [&](Error err) {
    (void)(*unlock)();  // Releasing a lock we no longer want; the failure is what counts.
    return Fail(std::move(err));
  };

  // Lstat does not follow links, so a symlink in place of the file is refused here. O_NOFOLLOW
  // below refuses one swapped in after this check.
  Result<platform::FileInfo> info = fs.Lstat(path);
  if (!info) return fail(info.error());
  if (!info->IsRegular()) return fail(Error::Text("pairing sequence must be a regular file"));
  Result<int> fd = fs.Open(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd) return fail(fd.error());
  // UniqueFd closes the read descriptor on every return. The lock lives on the separate ".lock"
  // descriptor.
  platform::UniqueFd file(fs, *fd);
  // One byte past the maximum lets DecodePairingSequenceState recognise an oversized file.
  Result<std::string> bytes = readUpTo(fs, file.get(), path, kMaxPairingSequenceBytes + 1);
  if (!bytes) return fail(bytes.error());
  Result<uint64_t> reserved = DecodePairingSequenceState(*bytes, deviceID);
  if (!reserved) return fail(reserved.error());
  return std::unique_ptr<PairingSequence>(
      new PairingSequence(fs, random, path, deviceID, *reserved, std::move(*unlock)));
}

Result<DevicePairingState> openDevicePairingState(platform::FileSystem& fs,
                                                  platform::Random& random,
                                                  const std::string& identityPath,
                                                  const std::string& sequencePath) {
  // All failures collapse into this one error, so callers cannot mistake a repairable case for a
  // clean start.
  const Error unavailable = Error::Text("pairing state unavailable; explicit recovery required");
  Result<platform::FileInfo> info = fs.Lstat(identityPath);
  if (!info || !info->IsRegular()) return Fail(unavailable);
  Result<std::string> stored =
      platform::readFileBounded(fs, identityPath, kMaxDeviceIdentityBytes, /*followLinks=*/false);
  if (!stored) return Fail(unavailable);
  Result<deviceIdentity> identity = DecodeDeviceIdentity(*stored);
  if (!identity) return Fail(unavailable);

  Result<platform::FileInfo> sequenceInfo = fs.Lstat(sequencePath);
  // Only a plain "not found" on an identity not yet marked leads to creating the sequence. Any
  // other Lstat error is refused as well.
  if (!sequenceInfo) {
    // A marked identity without its sequence means the counter was lost, and
    // starting again from 1 would repeat numbers the service has seen.
    if (!sequenceInfo.error().Is(base::kNotExist) || identity->PairingInitialized) {
      return Fail(unavailable);
    }
    // Creation happens before the identity is marked. If marking then fails, the identity stays
    // unmarked and a later run may use the sequence it finds.
    if (InitializePairingSequence(fs, sequencePath, identity->ID)) return Fail(unavailable);
  }
  Result<std::unique_ptr<PairingSequence>> sequence =
      OpenPairingSequence(fs, random, sequencePath, identity->ID);
  if (!sequence) return Fail(unavailable);
  if (!identity->PairingInitialized) {
    identity->PairingInitialized = true;
    // The sequence is closed on this failure so its lock does not outlive the failed call.
    if (platform::writeFileAtomically(fs, random, identityPath, EncodeDeviceIdentity(*identity),
                                      0600)) {
      (void)(*sequence)->Close();
      return Fail(unavailable);
    }
  }
  // Runs even when the mark was already stored, so the identity is confirmed on storage before the
  // state is returned.
  if (platform::persistForceWifiPathAndDirectory(fs, identityPath)) {
    (void)(*sequence)->Close();
    return Fail(unavailable);
  }
  return DevicePairingState{std::move(*identity), std::move(*sequence)};
}

}  // namespace inkrelay::pairing
