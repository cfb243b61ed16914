/*
 * Stores, reads, removes and carries out the JSON plan of a publication, which sits in the staging
 * directory. The writer serialises version, batch id, library directory and names, writes the file
 * atomically and then flushes. The reader bounds the read, parses strictly, rejects unknown
 * members and any other version, and checks each member's type. The roll forward checks every name
 * and examines both ends of every move before renaming anything, then renames in plan order.
 */
#include "receiver/batch_plan.h"

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/filesystem.h"

namespace inkrelay::receiver {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Far above any real batch's record (names of at most 180 code points), far
// below what would strain the device's memory.
constexpr int64_t kBatchPlanReadLimit = 32 << 20;
// Written into every plan; the reader rejects any other value and a plan without one.
constexpr int kBatchPlanVersion = 1;

Error invalidPlan(std::string_view reason) {
  return Error::Text("invalid publication plan: " + std::string(reason));
}

Error unsafe(std::string_view reason, const std::string& name) {
  return Error::Detail(kBatchPlanUnsafe, std::string(reason) + ": " + base::Quote(name));
}

// Where one file of a plan stands.
enum class placeState { absent, present, notRegular };

// Lstat does not follow links, so a symbolic link counts as notRegular; any error other than
// kNotExist is passed up unchanged.
Result<placeState> examine(platform::FileSystem& fs, const std::string& path) {
  Result<platform::FileInfo> info = fs.Lstat(path);
  if (info) return info->IsRegular() ? placeState::present : placeState::notRegular;
  if (info.error().Is(base::kNotExist)) return placeState::absent;
  return Fail(info.error());
}

}  // namespace

std::string batchPlanPath(const std::string& stagingDirectory) {
  return base::JoinPath(stagingDirectory, kBatchPlanFile);
}

Error writeBatchPlan(platform::FileSystem& fs, platform::Random& random,
                     const std::string& stagingDirectory, const BatchPlan& plan) {
  base::OrderedJson j;
  j["version"] = kBatchPlanVersion;
  j["batchId"] = plan.BatchID;
  j["libraryDirectory"] = plan.LibraryDirectory;
  j["names"] = plan.Names;
  const std::string path = batchPlanPath(stagingDirectory);
  // Permissions 0600, so only the owner can read or change the plan.
  Error err = platform::writeFileAtomically(fs, random, path, base::CompactJSON(j) + "\n", 0600);
  // The flush of the whole file system also makes the staged files' own
  // entries durable: none of them was flushed into its directory before.
  if (!err) err = platform::persistForceWifiDirectory(fs, stagingDirectory);
  // Every failure of the write or of the flush gets the same prefix.
  return err ? Error::Wrap("write publication plan", err) : Error();
}

Result<BatchPlan> readBatchPlan(platform::FileSystem& fs, const std::string& stagingDirectory) {
  Result<std::string> text =
      platform::readFileBounded(fs, batchPlanPath(stagingDirectory), kBatchPlanReadLimit, false);
  if (!text) return Fail(Error::Wrap("read publication plan", text.error()));
  // A parse failure becomes "invalid publication plan: <parser's text>".
  Result<base::OrderedJson> j = base::ParseStrictJSON(*text);
  if (!j) return Fail(invalidPlan(j.error().text()));
  if (!j->is_object()) return Fail(invalidPlan("not an object"));
  if (Error err =
          base::RequireKnownMembers(*j, {"version", "batchId", "libraryDirectory", "names"}))
    return Fail(invalidPlan(err.text()));
  const auto version = j->find("version");
  if (version == j->end() || *version != kBatchPlanVersion)
    return Fail(invalidPlan("unknown version"));
  BatchPlan plan;
  const auto batch = j->find("batchId");
  const auto library = j->find("libraryDirectory");
  const auto names = j->find("names");
  if (batch == j->end() || !batch->is_string() || library == j->end() || !library->is_string() ||
      names == j->end() || !names->is_array()) {
    return Fail(invalidPlan("missing member"));
  }
  plan.BatchID = batch->get<std::string>();
  plan.LibraryDirectory = library->get<std::string>();
  // The names are not checked here; rollForwardBatchPlan rejects empty or multi-element names
  // before it moves anything.
  if (plan.LibraryDirectory.empty()) return Fail(invalidPlan("empty library directory"));
  for (const auto& name : *names) {
    if (!name.is_string()) return Fail(invalidPlan("a name is not a string"));
    plan.Names.push_back(name.get<std::string>());
  }
  return plan;
}

Error removeBatchPlan(platform::FileSystem& fs, const std::string& stagingDirectory) {
  return fs.Unlink(batchPlanPath(stagingDirectory));
}

Result<RollForward> rollForwardBatchPlan(platform::FileSystem& fs,
                                         const std::string& stagingDirectory,
                                         const BatchPlan& plan) {
  // A path is compared in cleaned form, so that the parent of a joined path matches only for a
  // single path element: with staging "/s", the name "a/b" gives "/s/a/b", whose parent "/s/a" is
  // not "/s", so it is refused.
  const std::string cleanStaging = base::CleanPath(stagingDirectory);
  const std::string cleanLibrary = base::CleanPath(plan.LibraryDirectory);
  struct move {
    std::string source, destination;
  };
  std::vector<move> pending;
  RollForward done;
  for (const std::string& name : plan.Names) {
    move m{base::JoinPath(stagingDirectory, name), base::JoinPath(plan.LibraryDirectory, name)};
    if (name.empty() || base::DirPath(m.source) != cleanStaging ||
        base::DirPath(m.destination) != cleanLibrary) {
      return Fail(unsafe("name leaves its directory", name));
    }
    // Both ends are examined for every name before any rename, so an unsafe entry late in the list
    // fails the roll forward with nothing moved.
    Result<placeState> source = examine(fs, m.source);
    if (!source) return Fail(source.error());
    Result<placeState> destination = examine(fs, m.destination);
    if (!destination) return Fail(destination.error());
    if (*source == placeState::notRegular)
      return Fail(unsafe("staged entry is not a regular file", name));
    const bool staged = *source == placeState::present;
    // Any existing destination counts as published, a directory or link included, so a staged file
    // never replaces it.
    const bool published = *destination != placeState::absent;
    // A destination that is present while the staged file still exists belongs to another file;
    // renaming would overwrite it.
    if (staged && published) return Fail(unsafe("destination taken by another file", name));
    // Both ends missing means the file was lost, and there is nothing to move or count.
    if (!staged && !published)
      return Fail(unsafe("neither staged nor published file is there", name));
    if (staged) {
      pending.push_back(std::move(m));
    } else {
      ++done.AlreadyDone;
    }
  }
  // If one rename fails, the earlier moves stay; a later roll forward finds their sources gone and
  // their destinations present, and counts them as AlreadyDone.
  for (const move& m : pending) {
    if (Error err = fs.Rename(m.source, m.destination)) return Fail(err);
    ++done.Moved;
  }
  return done;
}

}  // namespace inkrelay::receiver
