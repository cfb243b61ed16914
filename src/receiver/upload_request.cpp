#include "receiver/upload_request.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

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

// CON, PRN, AUX, NUL, COM0-9, COM¹²³, LPT0-9 and LPT¹²³ in any case, alone or
// before a dot: names that Windows, which mounts the library over USB, takes
// for devices, so that its owner could neither open nor delete the file. It
// also drops spaces before the extension ("CON .epub"), and a full-width
// space looks like one, so those are trimmed before the stem is compared.
bool reservedDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  for (;;) {
    if (stem.ends_with(' ')) {
      stem.remove_suffix(1);
    } else if (stem.ends_with("\u3000")) {
      stem.remove_suffix(std::string_view("\u3000").size());
    } else {
      break;
    }
  }
  const std::string lower = asciiLower(stem);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  if (!lower.starts_with("com") && !lower.starts_with("lpt")) return false;
  std::string_view port = std::string_view(lower).substr(3);
  return (port.size() == 1 && port[0] >= '0' && port[0] <= '9') || port == "\u00b9" ||
         port == "\u00b2" || port == "\u00b3";
}

// Unicode's format characters (general category Cf): invisible, and some
// reorder the text around them, so "evil\u202ebupe.txt" shows as "evil" and
// "txt.epub" reversed. Sorted ranges, first and last included.
constexpr std::pair<char32_t, char32_t> kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool isFormatCharacter(char32_t c) {
  auto it = std::upper_bound(std::begin(kFormatCharacters), std::end(kFormatCharacters), c,
                             [](char32_t v, const auto& range) { return v < range.first; });
  return it != std::begin(kFormatCharacters) && c <= std::prev(it)->second;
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
  if (name.empty() || !base::ValidUTF8(name)) return Fail(invalidUploadName());
  const std::u32string codePoints = base::DecodeUTF8(name);
  if (codePoints.size() > kMaxNameCodePoints) return Fail(invalidUploadName());
  // A name without separators is its own last path element. The other
  // characters are ones the library's FAT file system cannot hold.
  if (name.find_first_of("/\\?:*\"<>|") != std::string_view::npos) return Fail(unsafeName());
  if (name.back() == '.' || name.back() == ' ') return Fail(unsafeName());
  if (reservedDeviceName(name)) return Fail(unsafeName());
  if (hasControlCharacter(name)) return Fail(unsafeName());
  if (std::any_of(codePoints.begin(), codePoints.end(), isFormatCharacter)) {
    return Fail(unsafeName());
  }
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

// Ends an upload's operation. Only a stored file slides the idle deadline:
// uploads refused one after another (an empty body every few seconds) would
// otherwise hold an idle session, its wake lock and Wi-Fi open for good.
struct UploadEnd {
  SessionState& state;
  std::chrono::system_clock::time_point deadlineBefore;
  bool stored = false;
  ~UploadEnd() {
    if (stored) {
      state.EndOperation();
    } else {
      state.EndOperationUnextended(deadlineBefore);
    }
  }
};

}  // namespace

void handleUpload(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors,
                  const UploadRoute& route) {
  SessionState& state = route.State;
  const UploadStorage& storage = route.Storage;
  if (!state.TicketValid(r.Query.Get("ticket"))) return sendAPIError(w, ticketRefusal(), cors);
  Result<std::string> name = ValidateUploadName(r.Query.Get("name"));
  if (!name) return sendAPIError(w, name.error(), cors);

  if (!route.Slot.TryTake(SlotHolder::kUpload)) return sendAPIError(w, slotTaken(), cors);
  // Declared before the operation's guard so that the token goes back last.
  SlotRelease slot{route.Slot};
  if (state.Completed()) return sendAPIError(w, sessionCompleted(), cors);
  auto deadline = state.BeginOperationKeepingDeadline();
  if (!deadline) return sendAPIError(w, deadline.error(), cors);
  UploadEnd operation{state, *deadline};

  Result<std::string> batch = requestBatchID(r);
  if (!batch) return sendAPIError(w, batch.error(), cors);
  if (Error refusal = state.CheckUploadBatch(*batch)) return sendAPIError(w, refusal, cors);
  // A publication removes the staging directory; the next upload makes it again.
  if (Error err = platform::MkdirAll(*storage.FS, storage.StagingDirectory, 0700)) {
    route.Logger.Printf("upload {} failed: {}", base::Quote(*name),
                        StagingRelative(err.text(), storage.StagingDirectory));
    return sendAPIError(w, err, cors);
  }

  Result<uploadResult> stored = writeRequestAtomically(storage, r, *name);
  if (!stored) {
    route.Logger.Printf("upload {} failed: {}", base::Quote(*name),
                        StagingRelative(stored.error().text(), storage.StagingDirectory));
    return sendAPIError(w, stored.error(), cors);
  }
  state.RecordUpload(*batch, *name);
  operation.stored = true;
  route.Logger.Printf("uploaded {} ({} bytes) to session staging", base::Quote(stored->FileName),
                      stored->Bytes);
  sendJSON(w, 201, uploadResultJSON(*stored), cors);
}

}  // namespace inkrelay::receiver
