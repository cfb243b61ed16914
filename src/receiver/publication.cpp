#include "receiver/publication.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/paths.h"
#include "base/text.h"
#include "net/handler.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "receiver/batch_plan.h"
#include "receiver/http_front.h"
#include "receiver/session_state.h"
#include "receiver/upload_request.h"

namespace inkrelay::receiver {

using base::Error;
using base::Result;

namespace {

Error outsideDirectories() { return Error::Api(400, "invalid_file_name", "文件目标超出允许目录"); }
Error notRegular() { return Error::Api(409, "invalid_staged_file", "暂存内容不是普通文件"); }
Error libraryClash() { return Error::Api(409, "file_exists", "书库中已经存在同名文件"); }

// One planned step of a publication.
struct move {
  std::string source;
  std::string destination;
};

Result<std::vector<move>> planMoves(platform::FileSystem& fs, const std::string& staging,
                                    const std::string& library,
                                    const std::vector<std::string>& names) {
  const std::string cleanStaging = base::CleanPath(staging);
  const std::string cleanLibrary = base::CleanPath(library);
  std::vector<move> plan;
  plan.reserve(names.size());
  for (const std::string& name : names) {
    move m{base::JoinPath(staging, name), base::JoinPath(library, name)};
    if (base::DirPath(m.source) != cleanStaging || base::DirPath(m.destination) != cleanLibrary) {
      return base::Fail(outsideDirectories());
    }
    Result<platform::FileInfo> staged = fs.Lstat(m.source);
    if (!staged)
      return base::Fail(Error::Wrap("inspect staged file " + base::Quote(name), staged.error()));
    if (!staged->IsRegular()) return base::Fail(notRegular());
    Result<platform::FileInfo> existing = fs.Lstat(m.destination);
    if (existing) return base::Fail(libraryClash());
    if (!existing.error().Is(base::kNotExist)) {
      return base::Fail(
          Error::Wrap("inspect library destination " + base::Quote(name), existing.error()));
    }
    plan.push_back(std::move(m));
  }
  return plan;
}

// Renames the completed moves back, newest first; returns the failures.
std::vector<Error> undoMoves(platform::FileSystem& fs, const std::vector<move>& plan, size_t done) {
  std::vector<Error> failures;
  for (size_t i = done; i-- > 0;) {
    if (Error err = fs.Rename(plan[i].destination, plan[i].source)) failures.push_back(err);
  }
  return failures;
}

}  // namespace

Error publishBatch(platform::FileSystem& fs, platform::Random& random,
                   const std::string& stagingDirectory, const std::string& libraryDirectory,
                   const std::string& batchID, std::vector<std::string> names,
                   const PublicationBarrier& barrier) {
  std::sort(names.begin(), names.end());
  Result<std::vector<move>> plan = planMoves(fs, stagingDirectory, libraryDirectory, names);
  if (!plan) return plan.error();
  if (plan->empty()) {
    // Only an emptied directory goes; the next upload creates it again.
    (void)fs.Rmdir(stagingDirectory);
    return {};
  }
  if (!barrier) return Error::Text("publication durability barrier is required");
  if (Error err = writeBatchPlan(fs, random, stagingDirectory,
                                 BatchPlan{batchID, libraryDirectory, names})) {
    return Error::Wrap("record publication plan", err);
  }

  for (size_t i = 0; i < plan->size(); ++i) {
    const move& m = (*plan)[i];
    Error err = fs.Rename(m.source, m.destination);
    if (!err) continue;
    const std::string context = "publish " + base::Quote(names[i]);
    std::vector<Error> failures = undoMoves(fs, *plan, i);
    if (failures.empty()) {
      // Everything is back in staging. Should the record outlive this
      // removal, a later start publishes the batch the user asked for.
      (void)removeBatchPlan(fs, stagingDirectory);
      return Error::Wrap(context, err);
    }
    // Some files stay in the library: the record lets the next start
    // complete the batch rather than leave half of it.
    std::string list;
    for (const Error& f : failures) list += (list.empty() ? "" : " ") + f.text();
    std::string text = context + ": " + err.text() + "; rollback also failed: [" + list + "]";
    return Error::Join(std::move(text), {err});
  }
  return finishPublication(fs, stagingDirectory, barrier);
}

Error finishPublication(platform::FileSystem& fs, const std::string& stagingDirectory,
                        const PublicationBarrier& barrier) {
  if (Error err = barrier()) {
    return Error::Join("persist published batch: " + err.text(), {err, kPublishedNotDurable});
  }
  // The record must outlive the barrier: until then a power cut could lose
  // moves that only the record can finish.
  (void)removeBatchPlan(fs, stagingDirectory);  // A leftover record finds every move done.
  // Only an emptied directory goes; the next upload creates it again.
  (void)fs.Rmdir(stagingDirectory);
  return {};
}

Error persistPublishedBatch(platform::FileSystem& fs, const std::string& stagingDirectory,
                            const std::string& libraryDirectory) {
  if (Error err = platform::persistForceWifiDirectory(fs, stagingDirectory)) {
    return Error::Wrap("persist staging directory after publication", err);
  }
  if (Error err = platform::persistForceWifiDirectory(fs, libraryDirectory)) {
    return Error::Wrap("persist library directory after publication", err);
  }
  return {};
}

namespace {

int64_t graceMillis(bool closing, std::chrono::nanoseconds grace) {
  return closing ? std::chrono::duration_cast<std::chrono::milliseconds>(grace).count() : 0;
}

}  // namespace

base::OrderedJson batchReceiptJSON(const std::string& batchID, int64_t fileCount, bool closing,
                                   std::chrono::nanoseconds completionGrace) {
  base::OrderedJson j;
  j["batchId"] = batchID;
  j["closing"] = closing;
  j["closesInMs"] = graceMillis(closing, completionGrace);
  j["fileCount"] = fileCount;
  j["published"] = true;
  j["importRequired"] = fileCount >= 1;
  return j;
}

base::OrderedJson closedSessionReceiptJSON(int64_t publishedCount,
                                           std::chrono::nanoseconds completionGrace) {
  base::OrderedJson j;
  j["closing"] = true;
  j["closesInMs"] = graceMillis(true, completionGrace);
  j["fileCount"] = publishedCount;
  j["published"] = true;
  j["importRequired"] = publishedCount >= 1;
  return j;
}

}  // namespace inkrelay::receiver

namespace inkrelay::receiver {

namespace {

Error slotTaken() { return Error::Api(409, "upload_in_progress", "文件仍在传输，请稍后完成"); }
Error invalidBatchConflict() {
  return Error::Api(409, "batch_conflict",
                    "批次已完成或接收器仍有其他未完成批次，请先核对传输状态");
}
Error emptyBatch() { return Error::Api(400, "empty_batch", "本次没有可发布的文件"); }

}  // namespace

void handleSessionComplete(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors,
                           const CompletionRoute& route) {
  SessionState& state = route.State;
  if (!state.TicketValid(r.Query.Get("ticket"))) return sendAPIError(w, ticketRefusal(), cors);
  if (!route.Slot.TryTake(SlotHolder::kCompletion)) return sendAPIError(w, slotTaken(), cors);
  SlotRelease slot{route.Slot};
  if (Error err = state.BeginOperation()) return sendAPIError(w, err, cors);
  OperationEnd operation{state};
  Result<std::string> requested = requestBatchID(r);
  if (!requested) return sendAPIError(w, requested.error(), cors);
  const std::string& batch = *requested;

  BatchClaim claim = state.ClaimBatch(batch);
  switch (claim.Result) {
    case BatchClaim::Outcome::Replay:
      // A browser that lost the reply asks again: same receipt, nothing moves.
      return sendJSON(
          w, 202, batchReceiptJSON(batch, claim.Count, !route.KeepReceiving, route.CompletionGrace),
          cors);
    case BatchClaim::Outcome::Conflict:
      return sendAPIError(w, invalidBatchConflict(), cors);
    case BatchClaim::Outcome::SessionClosed:
      return sendJSON(w, 202, closedSessionReceiptJSON(claim.Count, route.CompletionGrace), cors);
    case BatchClaim::Outcome::Empty:
      return sendAPIError(w, emptyBatch(), cors);
    case BatchClaim::Outcome::Publish:
    case BatchClaim::Outcome::Finish:
      break;
  }
  // Set when the files are in the library already and only the barrier is
  // left to do.
  const bool moved = claim.Result == BatchClaim::Outcome::Finish;

  // The token keeps uploads out, so the staged names cannot change meanwhile.
  platform::FileSystem& fs = route.FS;
  const std::string& staging = state.Files().StagingDirectory;
  const std::string& library = state.Files().LibraryDirectory;
  const PublicationBarrier barrier = [&] { return persistPublishedBatch(fs, staging, library); };
  const auto start = route.Clock.Steady();
  Error err = moved ? finishPublication(fs, staging, barrier)
                    : publishBatch(fs, route.Random, staging, library, batch, claim.Names, barrier);
  if (err) {
    route.Logger.Printf("publish batch failed: {}", StagingRelative(err.text(), staging));
    if (!moved && err.Is(kPublishedNotDurable)) {
      // The files are in the library: nothing is staged any more, and a
      // repeated completion only has the barrier left to run.
      state.RecordMovedNotDurable(static_cast<int64_t>(claim.Names.size()));
    }
    return sendAPIError(w, err, cors);
  }
  const int64_t count = moved ? claim.Count : static_cast<int64_t>(claim.Names.size());
  route.Logger.Printf(
      "batch stage=publish files={} elapsed_ms={} outcome=ok", count,
      std::chrono::duration_cast<std::chrono::milliseconds>(route.Clock.Steady() - start).count());

  // An unidentified batch cannot be asked for again, so it always ends the session.
  const bool keep = !batch.empty() && route.KeepReceiving;
  const bool closing = !keep;
  state.RecordPublished(batch, count, closing);
  route.Logger.Printf("batch stage=lifecycle identified={} keep_receiving={} closing={} files={}",
                      !batch.empty(), route.KeepReceiving, closing, count);
  if (closing) route.Completion.Raise();
  sendJSON(w, 202, batchReceiptJSON(batch, count, closing, route.CompletionGrace), cors);
}

}  // namespace inkrelay::receiver
