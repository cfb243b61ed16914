#include "receiver/upload_request.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/handler.h"
#include "platform/files.h"

namespace inkrelay::receiver {

using base::Error;
using base::Fail;
using base::Result;

Error invalidUploadName() {
  return Error::Api(400, "invalid_file_name", "文件名为空、过长或不是有效 UTF-8");
}

namespace {

constexpr size_t kMaxNameCodePoints = 180;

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

}  // namespace

Result<std::string> ValidateUploadName(std::string_view name) {
  if (name.empty() || !base::ValidUTF8(name) || base::DecodeUTF8(name).size() > kMaxNameCodePoints) {
    return Fail(invalidUploadName());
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

namespace {

Error slotTaken() {
  return Error::Api(429, "receiver_busy", "Kobo 正在接收另一个文件，请稍后重试");
}
Error sessionCompleted() {
  return Error::Api(409, "session_completed", "本次传书已经完成，请重新开启会话");
}

}  // namespace

void handleUpload(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors,
                  const UploadRoute& route) {
  SessionState& state = route.State;
  const UploadStorage& storage = route.Storage;
  if (!state.TicketValid(r.Query.Get("ticket"))) return sendAPIError(w, ticketRefusal(), cors);
  Result<std::string> name = ValidateUploadName(r.Query.Get("name"));
  if (!name) return sendAPIError(w, name.error(), cors);

  if (!route.Slot.TryTake()) return sendAPIError(w, slotTaken(), cors);
  // Declared before the operation's guard so that the token goes back last.
  SlotRelease slot{route.Slot};
  if (state.Completed()) return sendAPIError(w, sessionCompleted(), cors);
  if (Error err = state.BeginOperation()) return sendAPIError(w, err, cors);
  OperationEnd operation{state};

  Result<std::string> batch = requestBatchID(r);
  if (!batch) return sendAPIError(w, batch.error(), cors);
  if (Error refusal = state.CheckUploadBatch(*batch)) return sendAPIError(w, refusal, cors);
  // A publication removes the staging directory; the next upload makes it again.
  if (Error err = platform::MkdirAll(*storage.FS, storage.StagingDirectory, 0700)) {
    route.Logger.Printf("upload {} failed: {}", base::Quote(*name), err.text());
    return sendAPIError(w, err, cors);
  }

  Result<uploadResult> stored = writeRequestAtomically(storage, r, *name);
  if (!stored) {
    route.Logger.Printf("upload {} failed: {}", base::Quote(*name), stored.error().text());
    return sendAPIError(w, stored.error(), cors);
  }
  state.RecordUpload(*batch, *name);
  route.Logger.Printf("uploaded {} ({} bytes) to session staging", base::Quote(stored->FileName),
                      stored->Bytes);
  sendJSON(w, 201, uploadResultJSON(*stored), cors);
}

}  // namespace inkrelay::receiver
