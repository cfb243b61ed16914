#include "receiver/upload_recovery.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "receiver/batch_plan.h"
#include "receiver/publication.h"
#include "receiver/upload_storage.h"

namespace inkrelay::receiver {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Session staging directories are named by their ticket: 16 base64url
// characters. Anything else in the upload root is not ours to remove.
bool isStagingName(std::string_view name) {
  return name.size() == 16 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

// Removes a staging directory whose batch never began publishing: each file
// is one log line, then the directory.
void removeAbandonedStaging(platform::FileSystem& fs, const std::string& dir,
                            const base::Logger& log) {
  Result<std::vector<std::string>> names = fs.ReadDir(dir);
  if (!names) {
    log.Printf("upload stage=recovery target=staging_directory outcome=error error={}",
               base::Quote(names.error().text()));
    return;
  }
  std::sort(names->begin(), names->end());
  int removed = 0;
  for (const std::string& name : *names) {
    const std::string path = base::JoinPath(dir, name);
    Result<platform::FileInfo> info = fs.Lstat(path);
    // A session only ever puts files here; anything else stays, and so does the directory.
    if (!info || info->IsDir()) continue;
    if (Error err = fs.Unlink(path)) {
      log.Printf("upload stage=recovery target=staged file={} outcome=error error={}",
                 base::Quote(name), base::Quote(err.text()));
      continue;
    }
    ++removed;
    log.Printf("upload stage=recovery target=staged file={} outcome=removed", base::Quote(name));
  }
  if (Error err = fs.Rmdir(dir)) {
    log.Printf("upload stage=recovery target=staging_directory files={} outcome=error error={}",
               removed, base::Quote(err.text()));
    return;
  }
  log.Printf("upload stage=recovery target=staging_directory files={} outcome=removed", removed);
}

// Carries out a recorded publication, or leaves it with one line saying why.
void rollForward(platform::FileSystem& fs, const std::string& dir, const BatchPlan& plan,
                 const base::Logger& log) {
  const std::string batch = base::Quote(plan.BatchID);
  const size_t files = plan.Names.size();
  Result<RollForward> done = rollForwardBatchPlan(fs, dir, plan);
  Error err = done ? Error() : done.error();
  if (!err) {
    err = finishPublication(fs, dir,
                            [&] { return persistPublishedBatch(fs, dir, plan.LibraryDirectory); });
  }
  if (err) {
    log.Printf("batch stage=recovery batch={} files={} outcome=left error={}", batch, files,
               base::Quote(err.text()));
    return;
  }
  log.Printf(
      "batch stage=recovery batch={} files={} moved={} already_published={} outcome=published",
      batch, files, done->Moved, done->AlreadyDone);
}

void recoverStaging(platform::FileSystem& fs, const std::string& dir, const base::Logger& log) {
  Result<BatchPlan> plan = readBatchPlan(fs, dir);
  if (plan) return rollForward(fs, dir, *plan, log);
  if (plan.error().Is(base::kNotExist)) return removeAbandonedStaging(fs, dir, log);
  // A record that cannot be read may still stand for files in the library:
  // nothing here is removed.
  log.Printf("batch stage=recovery outcome=left error={}", base::Quote(plan.error().text()));
}

}  // namespace

Result<platform::UniqueFd> recoverUploadRoot(platform::FileSystem& fs,
                                             const std::string& uploadDirectory,
                                             const base::Logger& log) {
  Result<int> opened = fs.Open(uploadDirectory, O_RDONLY | O_DIRECTORY, 0);
  if (!opened) return Fail(Error::Wrap("lock upload directory", opened.error()));
  platform::UniqueFd root(fs, *opened);

  if (Error err = fs.Flock(root.get(), LOCK_EX | LOCK_NB)) {
    if (base::ErrnoOf(err) != EWOULDBLOCK) {
      return Fail(Error::Wrap("lock upload directory", err));
    }
    log.Print("upload stage=recovery outcome=skipped reason=\"another receiver is running\"");
  } else if (Result<std::vector<std::string>> entries = fs.ReadDir(uploadDirectory)) {
    std::sort(entries->begin(), entries->end());
    for (const std::string& name : *entries) {
      if (!isStagingName(name)) continue;
      const std::string dir = base::JoinPath(uploadDirectory, name);
      Result<platform::FileInfo> info = fs.Lstat(dir);
      if (info && info->IsDir()) recoverStaging(fs, dir, log);
    }
  }

  // Uploads in progress hold a lock on their temporary files, so these can
  // go whoever else runs.
  for (const std::string& leftover : removeLeftoverUploads(fs, uploadDirectory)) {
    log.Printf("upload stage=recovery target=temporary file={} outcome=removed",
               base::Quote(leftover));
  }

  // Shared from here for as long as this run may own a staging directory. A
  // receiver recovering right now holds it exclusively: wait for it to finish.
  if (Error err = fs.Flock(root.get(), LOCK_SH)) {
    return Fail(Error::Wrap("lock upload directory", err));
  }
  return root;
}

}  // namespace inkrelay::receiver
