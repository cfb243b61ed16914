#pragma once

#include <string>

#include "base/result.h"
#include "platform/filesystem.h"

namespace inkrelay::base {
class Logger;
}  // namespace inkrelay::base

namespace inkrelay::receiver {

// Cleans up what earlier runs of the receiver left in the upload root, then
// holds the root for this run, before the new session is served.
//
// Every running receiver holds a shared lock on the upload root (the returned
// descriptor). Recovery takes the lock exclusively first: while another
// receiver runs it touches none of the session staging directories (one of
// them is that receiver's). Otherwise, for each staging directory (named like
// a ticket):
// - with a publication plan record: the remaining moves are finished, the
//   barrier runs and the record and directory go ("batch stage=recovery ...
//   outcome=published"); a record that cannot be carried out safely, or whose
//   moves or barrier fail, stays with everything beside it, and one line says
//   why ("outcome=left");
// - without one: the batch's completion never started, so the staged files
//   and the directory are removed, as Close would have done.
// Temporary upload files that no upload holds locked are removed in any case.
// Every removal is logged as one "upload stage=recovery ..." line.
//
// The descriptor keeps the shared lock until it is closed; close it once this
// run's staging directory is gone or may be left to the next start.
// Errors: "lock upload directory: %w" when the root cannot be opened or locked.
base::Result<platform::UniqueFd> recoverUploadRoot(platform::FileSystem& fs,
                                                   const std::string& uploadDirectory,
                                                   const base::Logger& log);

}  // namespace inkrelay::receiver
