#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "receiver/http_front.h"
#include "receiver/session_state.h"
#include "receiver/upload_storage.h"

namespace inkrelay::base {
class Logger;
}  // namespace inkrelay::base

namespace inkrelay::net {
struct Request;
class ResponseWriter;
}  // namespace inkrelay::net

// What an upload request may be: its name, its batch, the reply to it, and the
// route that stores it (see upload_storage.h for the storing itself).
namespace inkrelay::receiver {

// Identified batches one receiver run may publish.
inline constexpr size_t kMaxBatchesPerSession = 128;

// Returns the name unchanged when the receiver may store a book under it:
// valid UTF-8 of 1 to 180 code points, a single path element that does not end
// in "." or " ", none of ? : * " < > | (FAT cannot hold them), no reserved
// device name (CON, nul.txt, com1.epub, "CON .epub", COM¹.epub, ...), no
// control character, no format character (Unicode category Cf: bidi controls,
// zero-width characters, ...), and a suffix of kAcceptedExtensions in any case.
// Otherwise an API error: 400 "invalid_file_name" or 415 "unsupported_file_type".
base::Result<std::string> ValidateUploadName(std::string_view name);

// The refusal of a name that is empty, too long or not valid UTF-8: 400
// "invalid_file_name".
base::Error invalidUploadName();

// The request's "batch" value: empty, or 16 to 80 of A-Z a-z 0-9 "_" "-";
// anything else is 400 "invalid_batch".
base::Result<std::string> requestBatchID(const net::Request& r);

// Decides whether an upload for batch `requested` may join the session's
// batches: `open` is the open batch's identifier (empty when none or
// unidentified), `staged` whether files wait in staging, `receipts` how many
// identified batches were published. 409 "session_batch_limit" when the
// batch limit alone stands in the way, else 409 "batch_conflict" on any
// conflict; `published` tells whether `requested` already has a receipt.
base::Error checkUploadBatch(const std::string& requested, const std::string& open, bool staged,
                             bool published, size_t receipts);

// The success reply of an upload.
base::OrderedJson uploadResultJSON(const uploadResult& r);

// What POST /api/upload uses of the server; everything must outlive the route.
struct UploadRoute {
  SessionState& State;
  UploadSlot& Slot;  // shared with completions
  const UploadStorage& Storage;
  const base::Logger& Logger;
};

// POST /api/upload: stores the body in the session's staging directory under
// the "name" parameter for the "batch" parameter's batch and answers 201 with
// uploadResultJSON. Refusals, in order: 401 "invalid_ticket", the name's, 429
// "receiver_busy" while the upload token is taken, 409 "session_completed"
// once a batch ended the session, the operation refusals, 400
// "invalid_batch", the batch check's, then writeRequestAtomically's.
void handleUpload(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors,
                  const UploadRoute& route);

}  // namespace inkrelay::receiver
