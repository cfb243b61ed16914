/*
 * Runs a self-update as a crash-tolerant transaction over files under a root directory. Stage
 * verifies an uploaded package into updates/active, keeping copies of the current and new files
 * and, last, a journal. Apply then moves that journal through applying, probation and committed
 * while installing the files and starting the new version, and restores the old copies on any
 * failure. Recover, Status and Forget read the same journal, and each public method holds mu_ for
 * its whole run. After journal writes and target installs a checkpoint hook may inject a failure.
 */
#include "selfupdate/transaction.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/files.h"
#include "selfupdate/inventory.h"

namespace inkrelay::selfupdate {

using base::Context;
using base::Error;
using base::Fail;
using base::OrderedJson;
using base::Result;
using platform::FileInfo;
using platform::FileSystem;
using platform::UniqueFd;

namespace {

constexpr std::string_view kUpdatesDir = "updates";
constexpr std::string_view kWorkspace = "updates/active";
constexpr std::string_view kJournalFile = "updates/active/journal.json";
constexpr std::string_view kRecoveryMarker = "updates/active/needs-recovery";
constexpr std::string_view kHeaderFile = "updates/active/header";
constexpr std::string_view kFloorFile = "updates/floor.json";
constexpr std::string_view kPIDRecord = "run/receiver.pid";
constexpr std::string_view kTempSuffix = ".update-tmp";

constexpr int64_t kJournalReadLimit = 16 * 1024;
constexpr int64_t kFloorReadLimit = 256;
constexpr int64_t kHeaderReadLimit = 4224;
constexpr int64_t kPIDReadLimit = 32;
// Headroom that RequiredSpace adds on top of the file sizes.
constexpr int64_t kSpareBytes = 2 * 1024 * 1024;
// Limits on waiting for a process to stop and on restarting the previous version after a rollback.
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kRestartTimeout = std::chrono::seconds(45);

// What staging leaves before the journal exists; a crash there leaves only these.
constexpr std::array<std::string_view, 8> kScratchNames = {
    "header", "journal.json.update-tmp", "new-0", "new-1", "new-2", "old-0", "old-1", "old-2",
};

// Workspace copies of each target; index i always matches kTargets[i].
std::string oldCopy(size_t i) { return "updates/active/old-" + std::to_string(i); }
std::string newFile(size_t i) { return "updates/active/new-" + std::to_string(i); }

// True only for the eight names staging may leave, which is how an abandoned stage is told apart
// from foreign files.
bool isScratch(std::string_view name) {
  return std::find(kScratchNames.begin(), kScratchNames.end(), name) != kScratchNames.end();
}

// Repeats mkdir while a signal interrupts it (EINTR); any other result, success included, is
// returned unchanged.
Error mkdirRetrying(FileSystem& fs, const std::string& path, mode_t mode) {
  for (;;) {
    Error err = fs.Mkdir(path, mode);
    if (!err || base::ErrnoOf(err) != EINTR) return err;
  }
}

// The only way a file of the update state is written: a temporary sibling,
// created exclusively, flushed, read back, renamed over the file, and the
// directory flushed.
Error replaceFile(FileSystem& fs, const std::string& root, std::string_view relative,
                  std::string_view data, mode_t mode) {
  std::string tempRelative = std::string(relative) + std::string(kTempSuffix);
  Result<std::string> target = plainPath(fs, root, relative);
  if (!target) return target.error();
  Result<std::string> temp = plainPath(fs, root, tempRelative);
  if (!temp) return temp.error();
  // O_EXCL makes this fail, rather than truncate, when a temporary already exists, such as one
  // left by a crash.
  Result<int> fd = fs.Open(*temp, O_WRONLY | O_CREAT | O_EXCL, mode);
  // A temporary that is already there is not ours to remove.
  if (!fd) return fd.error();

  // Each failure after the temporary exists tries to remove it, so a failed replace leaves the
  // target as it was.
  auto discard = [&](Error err) {
    (void)fs.Unlink(*temp);  // The step's own failure is what the caller needs to see.
    return err;
  };
  UniqueFd file(fs, *fd);
  Error err = fs.Write(file.get(), {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  // The first error wins: a write failure is not masked by a later fsync or close error, and a
  // close failure is still reported when the write succeeded.
  if (!err) err = fs.Fsync(file.get());
  Error closeErr = file.Close();
  if (!err) err = closeErr;
  if (err) return discard(err);

  // Read the bytes back from storage before they replace anything.
  Result<std::string> written =
      fileDigest(fs, root, tempRelative, static_cast<int64_t>(data.size()));
  // A short read or a different digest means storage did not keep the bytes, so the target is
  // never touched.
  if (!written || *written != digest(data)) return discard(kUpdateStateNeedsReview);
  target = plainPath(fs, root, relative);
  if (!target) return discard(target.error());
  // A failed rename still removes the temporary and leaves the target unchanged.
  if (Error renameErr = fs.Rename(*temp, *target)) return discard(renameErr);
  return platform::persistForceWifiDirectory(fs, base::DirPath(*target));
}

// The deadline derives from a background context, so Stop gets its full time even when the
// caller's context is already cancelled; cancel releases the timer once Stop returns.
Error stopWithin(Process& process, std::chrono::nanoseconds timeout) {
  auto stop = Context::WithTimeout(Context::Background(), timeout);
  Error err = process.Stop(stop.ctx);
  stop.cancel();
  return err;
}

}  // namespace

Manager::Manager(std::string root, Policy policy, FileSystem& fs, platform::Random& random,
                 platform::Clock& clock, Checkpoint fault)
    : root_(std::move(root)),
      policy_(std::move(policy)),
      fs_(fs),
      random_(random),
      clock_(clock),
      fault_(std::move(fault)) {}

Error Manager::replace(std::string_view relative, std::string_view data, mode_t mode) {
  return replaceFile(fs_, root_, relative, data, mode);
}

// With no hook every checkpoint succeeds; with one, its error aborts the caller just as a real I/O
// failure would, at labels "journal:<phase>" and "target:<i>".
Error Manager::checkpoint(std::string_view label) { return fault_ ? fault_(label) : Error(); }

// Text that uniqueJSON rejects is refused before decoding; every other refusal comes from
// DecodeJournal.
Result<Journal> Manager::journal() {
  Result<std::string> text = readBounded(fs_, root_, kJournalFile, kJournalReadLimit);
  if (!text) return Fail(text.error());
  if (uniqueJSON(*text)) return Fail(kUpdateStateNeedsReview);
  return DecodeJournal(*text);
}

// The phase is set on the caller's journal before writing, so j shows the new phase even if the
// write fails; the checkpoint runs only once the journal is on disk.
Error Manager::save(Journal& j, std::string_view phase) {
  j.Phase = phase;
  if (Error err = replace(kJournalFile, EncodeJournal(j), 0600)) return err;
  return checkpoint("journal:" + std::string(phase));
}

Result<Policy> Manager::policy() {
  Policy p = policy_;
  Result<FileInfo> info = fs_.Lstat(base::JoinPath(root_, kFloorFile));
  if (!info && info.error().Is(base::kNotExist)) return p;
  Result<std::string> text = readBounded(fs_, root_, kFloorFile, kFloorReadLimit);
  if (!text || uniqueJSON(*text)) return Fail(kUpdateStateNeedsReview);
  OrderedJson v = OrderedJson::parse(*text, nullptr, false);
  if (!v.is_object() || !v.contains("sequence") || !v["sequence"].is_number_unsigned()) {
    return Fail(kUpdateStateNeedsReview);
  }
  uint64_t sequence = v["sequence"].get<uint64_t>();
  if (sequence < 1 || sequence > kMaxSequence) return Fail(kUpdateStateNeedsReview);
  p.Floor = std::max(p.Floor, sequence);
  return p;
}

// Free bytes an update needs: twice the upload size plus the current executable plus the headroom.
// Example: a 10 MiB upload and an 8 MiB executable give 20 + 8 + 2 = 30 MiB.
Result<int64_t> Manager::RequiredSpace(int64_t contentLength) {
  std::lock_guard lock(mu_);
  // An unknown length, zero or negative, counts as the largest allowed upload.
  if (contentLength <= 0) contentLength = kMaxUpdateUploadBytes;
  if (contentLength > kMaxUpdateUploadBytes) return Fail(kInvalidUpdatePackage);
  Result<std::string> executable = plainPath(fs_, root_, kTargets[0]);
  if (!executable) return Fail(executable.error());
  Result<FileInfo> info = fs_.Lstat(*executable);
  // A missing, non-regular or oversized executable is refused instead of estimated.
  if (!info || !info->IsRegular() || info->size > kMaxPayloadBytes) {
    return Fail(kUpdateStateNeedsReview);
  }
  return 2 * contentLength + info->size + kSpareBytes;
}

// True when the workspace holds only staging leftovers, false as soon as a journal or marker
// appears; any other name, or a scratch name that is not a regular file, means state needs review.
Result<bool> Manager::scratchOnly() {
  Result<std::string> workspace = plainPath(fs_, root_, kWorkspace);
  if (!workspace) return Fail(workspace.error());
  Result<std::vector<std::string>> names = fs_.ReadDir(*workspace);
  if (!names) return Fail(names.error());
  // Sorting makes the answer independent of directory order, so the same contents always give the
  // same result.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (name == "journal.json" || name == "needs-recovery") return false;
    if (!isScratch(name)) return Fail(kUpdateStateNeedsReview);
    Result<FileInfo> info = fs_.Lstat(base::JoinPath(*workspace, name));
    if (!info || !info->IsRegular()) return Fail(kUpdateStateNeedsReview);
  }
  return true;
}

// Deletes only when every entry is a known regular file; one foreign or non-regular entry stops it
// before anything is removed.
Error Manager::removeWorkspace() {
  Result<std::string> workspace = plainPath(fs_, root_, kWorkspace);
  if (!workspace) return workspace.error();
  Result<std::vector<std::string>> names = fs_.ReadDir(*workspace);
  if (!names) return names.error();
  auto known = [](std::string_view name) {
    return isScratch(name) || name == "journal.json" || name == "needs-recovery";
  };
  for (const std::string& name : *names) {
    if (!known(name)) return kUpdateStateNeedsReview;
    Result<FileInfo> info = fs_.Lstat(base::JoinPath(*workspace, name));
    if (!info || !info->IsRegular()) return kUpdateStateNeedsReview;
  }
  // The journal goes last: a crash part-way leaves a workspace that its
  // journal still describes, which the next Stage or Forget can clear.
  std::vector<std::string_view> all{"needs-recovery"};
  all.insert(all.end(), kScratchNames.begin(), kScratchNames.end());
  all.push_back("journal.json");
  // Names already absent are skipped, so a partly filled workspace is cleared the same way.
  for (std::string_view name : all) {
    Error err = fs_.Unlink(base::JoinPath(*workspace, name));
    if (err && !err.Is(base::kNotExist)) return err;
  }
  // Rmdir fails if anything is still there, such as an entry created after the listing.
  if (Error err = fs_.Rmdir(*workspace)) return err;
  return platform::persistForceWifiDirectory(fs_, base::JoinPath(root_, kUpdatesDir));
}

// An absent marker is not an error, so this can run more than once.
Error Manager::clearRecoveryMarker() {
  Result<std::string> marker = plainPath(fs_, root_, kRecoveryMarker);
  if (!marker) return marker.error();
  Error err = fs_.Unlink(*marker);
  if (err && !err.Is(base::kNotExist)) return err;
  return platform::persistForceWifiDirectory(fs_, base::DirPath(*marker));
}

// Covers every temporary replaceFile could leave for the targets, journal and floor. All of them
// are checked before any is unlinked, so a non-regular one stops the cleanup with nothing deleted.
Error Manager::clearInterruptedTemps() {
  std::vector<std::string> temps;
  for (std::string_view target : kTargets) {
    temps.push_back(std::string(target) + std::string(kTempSuffix));
  }
  temps.push_back(std::string(kJournalFile) + std::string(kTempSuffix));
  temps.push_back(std::string(kFloorFile) + std::string(kTempSuffix));

  std::vector<std::string> paths;
  for (const std::string& temp : temps) {
    Result<std::string> path = plainPath(fs_, root_, temp);
    if (!path) return path.error();
    Result<FileInfo> info = fs_.Lstat(*path);
    // Absent is accepted; a present entry must be a regular file, and any other lookup error also
    // stops.
    if (info ? !info->IsRegular() : !info.error().Is(base::kNotExist)) {
      return kUpdateStateNeedsReview;
    }
    paths.push_back(*path);
  }
  for (const std::string& path : paths) {
    Error err = fs_.Unlink(path);
    if (err && !err.Is(base::kNotExist)) return err;
  }
  return {};
}

Result<Summary> Manager::Stage(Reader& body) {
  std::lock_guard lock(mu_);
  return stageLocked(body);
}

Result<Summary> Manager::stageLocked(Reader& body) {
  // Staging is refused when no keys are configured or the bootstrap value differs from
  // kUpdateBootstrap.
  if (policy_.Keys.empty() || policy_.Bootstrap != kUpdateBootstrap) {
    return Fail(kUpdateRequiresUSB);
  }
  Result<std::string> updates = plainPath(fs_, root_, kUpdatesDir);
  if (!updates) return Fail(updates.error());
  // An updates directory that already exists is accepted; any other mkdir error aborts.
  if (Error err = mkdirRetrying(fs_, *updates, 0700); err && base::ErrnoOf(err) != EEXIST) {
    return Fail(err);
  }

  // An existing workspace is either an abandoned stage holding only scratch files, which is simply
  // removed, or a finished update, removed after the check below; a pending update is refused.
  Result<FileInfo> existing = fs_.Lstat(base::JoinPath(root_, kWorkspace));
  if (existing) {
    Result<bool> scratch = scratchOnly();
    if (!scratch) return Fail(scratch.error());
    if (!*scratch) {
      Result<Journal> j = journal();
      if (!j) return Fail(j.error());
      if (j->Phase != kPhaseCommitted && j->Phase != kPhaseRolledBack) {
        return Fail(kUpdateAlreadyPending);
      }
      // A finished update may be cleared only while the installed files are
      // still what it left behind.
      const auto& expected = j->Phase == kPhaseCommitted ? j->New : j->Old;
      for (size_t i = 0; i < kTargets.size(); ++i) {
        Result<std::string> d = fileDigest(fs_, root_, kTargets[i], kMaxPayloadBytes);
        if (!d || *d != expected[i]) return Fail(kUpdateStateNeedsReview);
      }
    }
    if (Error err = removeWorkspace()) return Fail(err);
  } else if (!existing.error().Is(base::kNotExist)) {
    return Fail(existing.error());
  }

  // The floor is read after any old workspace is gone, so the package is verified against the
  // floor as it stands now.
  Result<Policy> p = policy();
  if (!p) return Fail(p.error());
  Result<std::string> workspace = plainPath(fs_, root_, kWorkspace);
  if (!workspace) return Fail(workspace.error());
  // No EEXIST allowance here: the workspace was just removed, so finding one means something else
  // created it.
  if (Error err = mkdirRetrying(fs_, *workspace, 0700)) return Fail(err);
  Result<Summary> summary = fillWorkspace(body, *p);
  // Leave nothing half-staged behind; the failure itself is what the caller needs.
  if (!summary) (void)removeWorkspace();
  return summary;
}

// Streams the package once: Verify writes the payload to new-0 while the tee copies its leading
// bytes into capture. It then builds the updated documents, keeps old copies of all three targets,
// and writes the journal last in phase prepared, so a crash earlier leaves only scratch files.
Result<Summary> Manager::fillWorkspace(Reader& body, const Policy& p) {
  Result<std::string> payloadPath = plainPath(fs_, root_, newFile(0));
  if (!payloadPath) return Fail(payloadPath.error());
  Result<int> fd = fs_.Open(*payloadPath, O_WRONLY | O_CREAT | O_EXCL, 0700);
  if (!fd) return Fail(fd.error());
  UniqueFd payload(fs_, *fd);
  headerCapture capture;
  TeeReader tee(body, capture);
  FileWriter out(fs_, payload.get());
  VerifyResult verified = Verify(tee, out, p.Keys, p.Floor, p.Bootstrap, p.Payload);
  Error err = verified.error;
  // fsync and close run even after a Verify error, and the first error is the one reported.
  Error syncErr = fs_.Fsync(payload.get());
  Error closeErr = payload.Close();
  if (!err) err = syncErr;
  if (!err) err = closeErr;
  if (err) return Fail(err);
  const Manifest& manifest = verified.manifest;

  std::array<std::string, 3> current;
  for (size_t i = 0; i < kTargets.size(); ++i) {
    Result<std::string> content =
        readBounded(fs_, root_, kTargets[i], i == 0 ? kMaxPayloadBytes : kDocumentReadLimit);
    if (!content) return Fail(content.error());
    current[i] = std::move(*content);
  }
  // Supplies the new content for targets 1 and 2 and the previous version; its slot 0 is not used.
  Result<InventoryUpdate> documents = updateInventory(current, manifest, clock_.Now());
  if (!documents) return Fail(documents.error());

  std::array<uint8_t, 16> id{};
  // Sixteen random bytes become the 32-digit lower-case ID the journal requires.
  if (Error err = random_.Read(id)) return Fail(err);
  Journal j;
  j.ID = LowerHex(id);
  j.Manifest = manifest;
  j.PreviousVersion = documents->previousVersion;

  for (size_t i = 0; i < kTargets.size(); ++i) {
    j.Old[i] = digest(current[i]);
    if (Error err = replace(oldCopy(i), current[i], 0700)) return Fail(err);
    // The executable's new digest comes from the manifest, since Verify already wrote new-0.
    if (i == 0) {
      j.New[0] = manifest.SHA256;
      continue;
    }
    j.New[i] = digest(documents->contents[i]);
    if (Error err = replace(newFile(i), documents->contents[i], 0600)) return Fail(err);
  }

  const std::string& head = capture.Captured();
  size_t headerLength = 0;
  // The bytes between the magic and the end of the prefix are read as a big-endian header length.
  // Example: bytes 0x01 0x02 give 258.
  for (size_t k = kPackageMagic.size(); k < kPackagePrefixBytes && k < head.size(); ++k) {
    headerLength = (headerLength << 8) | static_cast<uint8_t>(head[k]);
  }
  // The header file keeps the prefix, header and signature, which lets verifyStaged run Verify
  // again with new-0 appended.
  size_t headBytes = kPackagePrefixBytes + headerLength + kSignatureBytes;
  // A capture shorter than that means the package did not contain a whole header.
  if (head.size() < kPackagePrefixBytes || head.size() < headBytes) {
    return Fail(kInvalidUpdatePackage);
  }
  if (Error err = replace(kHeaderFile, std::string_view(head).substr(0, headBytes), 0600)) {
    return Fail(err);
  }
  // Written last, so the journal's presence marks a complete stage.
  if (Error err = save(j, kPhasePrepared)) return Fail(err);
  return SummaryOf(j);
}

// A missing updates directory or workspace means nothing is staged; other lookup errors fall
// through to reading the journal.
Result<Summary> Manager::Status() {
  std::lock_guard lock(mu_);
  for (std::string_view dir : {kUpdatesDir, kWorkspace}) {
    Result<FileInfo> info = fs_.Lstat(base::JoinPath(root_, dir));
    if (!info && info.error().Is(base::kNotExist)) return Fail(kNoPreparedUpdate);
  }
  Result<Journal> j = journal();
  if (!j) {
    // An unreadable journal beside only scratch files is an interrupted stage and is reported as
    // nothing prepared; otherwise the journal's own error is returned.
    Result<bool> scratch = scratchOnly();
    if (scratch && *scratch) return Fail(kNoPreparedUpdate);
    return Fail(j.error());
  }
  return SummaryOf(*j);
}

Error Manager::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  Result<Journal> j = journal();
  if (!j) return j.error();
  // An ID mismatch is refused, and so is an update in applying or probation, whose old copies may
  // still be needed to restore the installed files.
  if (j->ID != id || j->Phase == kPhaseApplying || j->Phase == kPhaseProbation) {
    return kUpdateStateNeedsReview;
  }
  return removeWorkspace();
}

// Confirms the workspace is still what staging wrote. The stored header followed by new-0 must
// pass Verify against the current keys and floor and yield the journal's manifest, and each old
// and new copy must match its recorded digest.
Error Manager::verifyStaged(const Journal& j, const Policy& p) {
  Result<std::string> header = readBounded(fs_, root_, kHeaderFile, kHeaderReadLimit);
  if (!header) return header.error();
  Result<std::string> payloadPath = plainPath(fs_, root_, newFile(0));
  if (!payloadPath) return payloadPath.error();
  Result<int> fd = fs_.Open(*payloadPath, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd) return fd.error();
  UniqueFd payload(fs_, *fd);
  StringReader head(*header);
  FileReader rest(fs_, payload.get());
  ConcatReader package(head, rest);
  DiscardWriter discard;
  VerifyResult verified = Verify(package, discard, p.Keys, p.Floor, p.Bootstrap, p.Payload);
  if (verified.error) return verified.error;
  if (verified.manifest != j.Manifest) return kUpdateStateNeedsReview;
  for (size_t i = 0; i < kTargets.size(); ++i) {
    Result<std::string> oldDigest = fileDigest(fs_, root_, oldCopy(i), kMaxPayloadBytes);
    Result<std::string> newDigest = fileDigest(fs_, root_, newFile(i), kMaxPayloadBytes);
    if (!oldDigest || *oldDigest != j.Old[i] || !newDigest || *newDigest != j.New[i]) {
      return kUpdateStateNeedsReview;
    }
  }
  return {};
}

Error Manager::Apply(const Context& ctx, const std::string& id, const Quiesce& quiesce,
                     Runtime* runtime) {
  std::lock_guard lock(mu_);
  // Both a quiesce callback and a runtime are required before anything is read.
  if (!quiesce || runtime == nullptr) return kUpdateStateNeedsReview;
  Result<Journal> loaded = journal();
  if (!loaded) return loaded.error();
  Journal j = *loaded;
  if (j.ID != id || j.Phase != kPhasePrepared) return kUpdateStateNeedsReview;
  // The floor may have risen since staging.
  Result<Policy> p = policy();
  if (!p) return p.error();
  if (Error err = verifyStaged(j, *p)) return err;

  // The installed files must still be exactly what staging copied, or the old copies could not
  // restore them.
  for (size_t i = 0; i < kTargets.size(); ++i) {
    Result<std::string> d = fileDigest(fs_, root_, kTargets[i], kMaxPayloadBytes);
    if (!d || *d != j.Old[i]) return kUpdateStateNeedsReview;
  }
  // A leftover temporary of a target, the journal or the floor would make replaceFile's exclusive
  // create fail partway through installing, so Apply refuses before changing anything.
  std::vector<std::string> temps;
  for (std::string_view target : kTargets) temps.push_back(std::string(target));
  temps.push_back(std::string(kJournalFile));
  temps.push_back(std::string(kFloorFile));
  for (const std::string& file : temps) {
    Result<std::string> temp = plainPath(fs_, root_, file + std::string(kTempSuffix));
    if (!temp) return kUpdateStateNeedsReview;
    Result<FileInfo> info = fs_.Lstat(*temp);
    if (info || !info.error().Is(base::kNotExist)) return kUpdateStateNeedsReview;
  }

  // Quiesce runs before any installed file changes; its error, or a cancelled context, stops Apply
  // with nothing written.
  if (Error err = quiesce()) return err;
  if (Error err = ctx.Err()) return err;
  // From here until activation or restore, the marker tells a later recovery
  // that the installed files may be a mixture.
  if (Error err = replace(kRecoveryMarker, j.Old[0] + "\n", 0600)) return err;
  if (Error err = save(j, kPhaseApplying)) return err;

  std::shared_ptr<Process> process;
  // Any error in this lambda, a checkpoint's included, sends control to the rollback path below
  // with that error as the cause.
  Error cause = [&]() -> Error {
    for (size_t i = 0; i < kTargets.size(); ++i) {
      Result<std::string> data = readBounded(fs_, root_, newFile(i), kMaxPayloadBytes);
      if (!data) return data.error();
      if (Error err = replace(kTargets[i], *data, 0700)) return err;
      if (Error err = checkpoint("target:" + std::to_string(i))) return err;
    }
    // Probation is recorded before the new version starts, so a crash during start or the health
    // check is restored by Recover.
    if (Error err = save(j, kPhaseProbation)) return err;
    Runtime::Started started = runtime->Start(ctx, j.Manifest.Version, j.ID);
    process = started.process;
    if (started.error) return started.error;
    if (!process) return kUpdateStateNeedsReview;
    if (Error err = process->Healthy(ctx)) return err;
    // Raise the floor before the journal says committed: a crash in between
    // then restores the old files but never lets this package in again.
    std::string floor = "{\"sequence\":" + std::to_string(j.Manifest.Sequence) + "}";
    if (Error err = replace(kFloorFile, floor, 0600)) return err;
    return save(j, kPhaseCommitted);
  }();

  if (!cause) {
    // If Activate fails, the committed files stay in place but the result is needs-review.
    if (process->Activate(ctx)) {
      return Error::Detail(kUpdateStateNeedsReview, "activation unconfirmed");
    }
    (void)clearRecoveryMarker();  // Installed and running; a stale marker only makes recovery a
                                  // no-op.
    return {};
  }
  // process is null when no Start returned one, and then there is nothing to stop.
  if (process && stopWithin(*process, kStopTimeout)) {
    // Restoring files under a process that may still run them could mix versions.
    return Error::Detail(kUpdateStateNeedsReview, "candidate stop unconfirmed");
  }
  return rollbackAndRestart(j, *runtime, cause);
}

// Restores the old files, then starts the previous version under a fresh 45-second deadline with
// an empty ID. Even a good restart is reported as an error: kUpdateFailedPreviousVersionRestored
// carrying the original cause's text.
Error Manager::rollbackAndRestart(const Journal& j, Runtime& runtime, const Error& cause) {
  // restore changes the phase through save, so it works on a copy.
  Journal restored = j;
  if (restore(restored)) return Error::Detail(kUpdateStateNeedsReview, "rollback incomplete");
  auto restart = Context::WithTimeout(Context::Background(), kRestartTimeout);
  Runtime::Started started = runtime.Start(restart.ctx, j.PreviousVersion, "");
  Error err = started.error;
  if (!err && !started.process) err = kUpdateStateNeedsReview;
  if (!err) err = started.process->Healthy(restart.ctx);
  restart.cancel();
  if (err) {
    if (started.process)
      (void)stopWithin(*started.process, kStopTimeout);  // Best effort; a person takes over.
    return Error::Detail(kUpdateStateNeedsReview, "previous process needs manual start");
  }
  return Error::Detail(kUpdateFailedPreviousVersionRestored, cause.text());
}

// Checks everything before writing anything: each old copy must match its journal digest, and each
// installed target must be absent, the old file or the new file. Only then does it clear leftover
// temporaries, copy the old files back, record rolled-back and remove the marker.
Error Manager::restore(Journal& j) {
  for (size_t i = 0; i < kTargets.size(); ++i) {
    Result<std::string> oldDigest = fileDigest(fs_, root_, oldCopy(i), kMaxPayloadBytes);
    if (!oldDigest) return oldDigest.error();
    if (*oldDigest != j.Old[i]) return kUpdateStateNeedsReview;
    Result<std::string> target = plainPath(fs_, root_, kTargets[i]);
    if (!target) return target.error();
    Result<std::string> current = fileDigest(fs_, root_, kTargets[i], kMaxPayloadBytes);
    if (!current) {
      if (!current.error().Is(base::kNotExist)) return current.error();
    } else if (*current != j.Old[i] && *current != j.New[i]) {
      return kUpdateStateNeedsReview;
    }
  }
  if (Error err = clearInterruptedTemps()) return err;
  for (size_t i = 0; i < kTargets.size(); ++i) {
    Result<std::string> data = readBounded(fs_, root_, oldCopy(i), kMaxPayloadBytes);
    if (!data) return data.error();
    if (Error err = replace(kTargets[i], *data, 0700)) return err;
  }
  if (Error err = save(j, kPhaseRolledBack)) return err;
  return clearRecoveryMarker();
}

// Restores an update left in applying or probation; in any other phase only cut-short temporaries
// and the marker are cleared.
Error Manager::Recover(const Quiesce& quiesce) {
  std::lock_guard lock(mu_);
  if (!quiesce) return kUpdateStateNeedsReview;
  if (Error err = quiesce()) return err;
  Result<Journal> j = journal();
  if (!j) return j.error();
  if (j->Phase == kPhaseApplying || j->Phase == kPhaseProbation) return restore(*j);
  if (Error err = clearCutWrites()) return err;
  return clearRecoveryMarker();
}

Error Manager::clearCutWrites() {
  // In these phases the journal is the whole truth: a temporary of the marker
  // or of the journal is a write that a crash cut short and that never took
  // effect. Left behind, it would make the next Apply refuse, or block the
  // marker's next write, and wedge an update that is still fine.
  for (std::string_view file : {kRecoveryMarker, kJournalFile}) {
    Result<std::string> temp = plainPath(fs_, root_, std::string(file) + std::string(kTempSuffix));
    if (!temp) return temp.error();
    Result<FileInfo> info = fs_.Lstat(*temp);
    if (!info) {
      if (info.error().Is(base::kNotExist)) continue;
      return info.error();
    }
    if (!info->IsRegular()) return kUpdateStateNeedsReview;
    if (Error err = fs_.Unlink(*temp)) return err;
  }
  return {};
}

// Changes the PID record from expected to replacement only when the record names expected; 0 and 1
// are refused on either side. Example: a record "412\n" with expected 412 is trimmed, matches, and
// becomes the replacement number plus a newline.
Error ReplacePID(FileSystem& fs, const std::string& root, int expected, int replacement) {
  if (expected <= 1 || replacement <= 1) return kUpdateStateNeedsReview;
  Result<std::string> record = readBounded(fs, root, kPIDRecord, kPIDReadLimit);
  if (!record) return record.error();
  if (base::TrimSpace(*record) != std::to_string(expected)) return kUpdateStateNeedsReview;
  return replaceFile(fs, root, kPIDRecord, std::to_string(replacement) + "\n", 0600);
}

}  // namespace inkrelay::selfupdate
