/*
 * Checks and rewrites the two JSON documents that describe an installation when a verified update
 * replaces its executable, and guards the file reads that fetch them. plainPath walks a relative
 * path with lstat, component by component. openBounded and the two readers build on plainPath to
 * read or hash a size-limited regular file. uniqueJSON screens text for repeated keys and deep
 * nesting before any decoding. updateInventory needs both documents to pass uniqueJSON;
 * rewriteInventory then edits the inventory through rawMembers so untouched values keep their
 * exact text, and the receipt is decoded, checked against current digests, given new hashes and a
 * new time, and encoded again.
 */
#include "selfupdate/inventory.h"

#include <fcntl.h>

#include <map>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/utf8.h"

namespace inkrelay::selfupdate {

using base::Error;
using base::Fail;
using base::OrderedJson;
using base::Result;
using platform::FileInfo;
using platform::FileSystem;
using platform::UniqueFd;

namespace {

// Used by uniqueWalker: a scalar may sit inside at most 12 containers, and an empty container may
// be the 13th level.
constexpr int kMaxJSONDepth = 12;
// Upper bound on the receipt's Files entries, checked before any entry is examined.
constexpr size_t kMaxReceiptFiles = 1024;
// Longest Relative a receipt entry may have, in bytes of its UTF-8 text.
constexpr size_t kMaxRelativeBytes = 256;
// Size of each read in fileDigest and of each growth step in readBounded.
constexpr size_t kReadChunk = 64 * 1024;
// rewriteInventory refuses an inventory whose Protocol differs from this text.
constexpr std::string_view kInventoryProtocol = "zrq-receiver-payload/v1";
// Where the USB installation folder keeps the executable.
constexpr std::string_view kInventoryReceiverDir = "复制到Kobo根目录/.adds/inkrelay/";
// Where the receipt lists the install root's files, relative to the storage root.
constexpr std::string_view kReceiptInstallDir = ".adds/inkrelay/";

// Simple lower-case mapping of one code point, covering the scripts whose
// letters have case and that plausibly appear in file names: Latin (with
// its supplements and extensions), Greek, Cyrillic and the full-width forms.
char32_t lowerRune(char32_t r) {
  // True for the even offsets from lo within [lo, hi], the capitals of ranges where each capital
  // is directly followed by its small letter; for example, 0x100 maps to 0x101 while 0x101 is left
  // alone.
  auto evenUpper = [r](char32_t lo, char32_t hi) {
    return r >= lo && r <= hi && (r - lo) % 2 == 0;
  };
  // ASCII folds only A to Z, so digits and punctuation come back unchanged.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Blocks whose small letters sit 32 above the capitals. 0xD7 and 0x3A2 are holes in these blocks
  // and are left as they are. Example: 0x410 becomes 0x430.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
      (r >= 0x410 && r <= 0x42F) || (r >= 0xFF21 && r <= 0xFF3A)) {
    return r + 32;
  }
  // Single mappings that fall outside the block patterns below.
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  // Capitals whose small forms sit 80 above, e.g. 0x401 becomes 0x451.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (evenUpper(0x100, 0x12F) || evenUpper(0x132, 0x137) || evenUpper(0x14A, 0x177) ||
      evenUpper(0x460, 0x481) || evenUpper(0x48A, 0x4BF) || evenUpper(0x4D0, 0x52F) ||
      evenUpper(0x1E00, 0x1E95) || evenUpper(0x1EA0, 0x1EFF)) {
    return r + 1;
  }
  // Ranges where the capital has the odd code, e.g. 0x139 becomes 0x13A.
  if ((r >= 0x139 && r <= 0x148 && r % 2 == 1) || (r >= 0x179 && r <= 0x17E && r % 2 == 1) ||
      (r >= 0x4C1 && r <= 0x4CE && r % 2 == 1)) {
    return r + 1;
  }
  // Any other code point, including one that is already small, is returned as it is.
  return r;
}

// Lower-cases UTF-8 text rune by rune; bytes that are not valid UTF-8 are kept.
std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::Rune r = base::DecodeRune(s);
    const char32_t lower = base::InvalidRune(r) ? r.value : lowerRune(r.value);
    // Unchanged runes copy their original bytes instead of being encoded again, so the output
    // differs from the input only where a letter was lowered.
    if (base::InvalidRune(r) || lower == r.value) {
      out.append(s.substr(0, r.width));
    } else {
      base::AppendRune(out, lower);
    }
    s.remove_prefix(r.width);
  }
  return out;
}

// Matches member names without regard to ASCII case only. Bytes outside A to Z must be equal, so
// "Schema" and "SCHEMA" match but letters of other scripts do not fold.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Opens a file that plainPath accepts and checks its metadata.
struct openedFile {
  // Owns the descriptor, which is closed when the struct goes away, including on openBounded's
  // failure returns.
  UniqueFd fd;
  FileInfo info;
};

// Checks the path first, then opens with O_NOFOLLOW so that a last component swapped for a link
// after plainPath is not followed. Type and size are then checked with fstat on the opened
// descriptor itself. Open errors pass through unchanged; a directory, a special file or a file
// larger than limit is refused.
Result<openedFile> openBounded(FileSystem& fs, const std::string& root, std::string_view relative,
                               int64_t limit) {
  Result<std::string> path = plainPath(fs, root, relative);
  if (!path) return Fail(path.error());
  Result<int> fd = fs.Open(*path, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd) return Fail(fd.error());
  // Wrapped before Fstat so that every later return closes the descriptor.
  openedFile file{UniqueFd(fs, *fd), {}};
  Result<FileInfo> info = fs.Fstat(*fd);
  if (!info || !info->IsRegular() || info->size > limit) return Fail(kUpdateStateNeedsReview);
  file.info = *info;
  return file;
}

// Walks the tokens of one JSON value for uniqueJSON.
class uniqueWalker {
 public:
  using Json = nlohmann::json;

  // Each scalar succeeds only while the depth limit holds. Returning false from any callback makes
  // sax_parse stop and return false.
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  // Binary values never come from JSON text and are refused.
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) { return open(true); }
  // Keys are kept lower-cased per object, so a repeat in any case, such as "a" and "A" or "Ä" and
  // "ä", makes insert report false. Sibling and nested objects have their own sets, so the same
  // key in different objects passes.
  bool key(std::string& k) { return containers_.back().keys.insert(lowerText(k)).second; }
  bool end_object() { return close(true); }
  bool start_array(size_t) { return open(false); }
  bool end_array() { return close(false); }
  // Syntax errors, including text after the first value, end the parse with failure.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // One open container. object tells end_object from end_array, so a mismatched closer fails.
  struct container {
    bool object;
    std::set<std::string> keys;
  };
  // A value begins at the depth of the containers around it.
  bool value() const { return containers_.size() <= kMaxJSONDepth; }
  // Opening a container counts as a value at the current depth and then adds a level. With 12
  // containers open a 13th may open, but any value or container inside it fails because the size
  // is then 13.
  bool open(bool object) {
    if (!value()) return false;
    containers_.push_back({object, {}});
    return true;
  }
  // A closer must match the kind of the innermost open container.
  bool close(bool object) {
    if (containers_.empty() || containers_.back().object != object) return false;
    containers_.pop_back();
    return true;
  }
  std::vector<container> containers_;
};

// Removes the white space between the tokens of valid JSON text.
std::string compactJSON(std::string_view text) {
  // Copies string contents verbatim and tracks backslash escapes so that an escaped quote does not
  // end the string. White space is dropped only between tokens: {"a" : "b c"} becomes {"a":"b c"}.
  std::string out;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

// The end of the string token that starts at pos.
size_t stringEnd(std::string_view s, size_t pos) {
  // Skips the character after each backslash, so an escaped quote does not end the token. Returns
  // one past the closing quote, or npos when the text ends first.
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the compact JSON value that starts at pos.
size_t valueEnd(std::string_view s, size_t pos) {
  // Strings end at their closing quote. Other scalars run up to the next ',', '}' or ']', or to
  // the end of the text, which works because compactJSON left no white space after them.
  if (pos >= s.size()) return std::string_view::npos;
  if (s[pos] == '"') return stringEnd(s, pos);
  if (s[pos] != '{' && s[pos] != '[') {
    size_t end = s.find_first_of(",}]", pos);
    return end == std::string_view::npos ? s.size() : end;
  }
  // For objects and arrays, counts nesting and skips whole strings so that brackets inside strings
  // are ignored. The result is one past the matching closer, e.g. 2 for "[]" at position 0.
  int depth = 0;
  for (size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      i = stringEnd(s, i);
      if (i == std::string_view::npos) return i;
      // stringEnd points one past the quote; the step back is needed because the loop's ++i moves
      // forward again.
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The members of a JSON object with their values as compact raw text, so that
// values nobody interprets are carried over exactly. The text must already
// have passed uniqueJSON.
Result<std::map<std::string, std::string>> rawMembers(std::string_view text) {
  // Works on compact text, so each member is key, colon and value, followed by ',' or '}' with
  // nothing in between.
  std::string compact = compactJSON(text);
  std::string_view s = compact;
  std::map<std::string, std::string> members;
  // Anything but an object, such as an array, is refused.
  if (s.size() < 2 || s.front() != '{') return Fail(kUpdateStateNeedsReview);
  size_t pos = 1;
  if (s[pos] == '}') return members;
  for (;;) {
    size_t keyEnd = (s[pos] == '"') ? stringEnd(s, pos) : std::string_view::npos;
    if (keyEnd == std::string_view::npos || keyEnd >= s.size() || s[keyEnd] != ':') {
      return Fail(kUpdateStateNeedsReview);
    }
    OrderedJson key = OrderedJson::parse(s.substr(pos, keyEnd - pos), nullptr, false);
    size_t end = valueEnd(s, keyEnd + 1);
    // end must lie inside the text because a ',' or the closing '}' has to follow the value.
    if (!key.is_string() || end == std::string_view::npos || end >= s.size()) {
      return Fail(kUpdateStateNeedsReview);
    }
    // The std::map keeps names sorted by byte order, which is the order rewriteInventory writes
    // them back in.
    members[key.get<std::string>()] = std::string(s.substr(keyEnd + 1, end - keyEnd - 1));
    if (s[end] == '}') return members;
    if (s[end] != ',') return Fail(kUpdateStateNeedsReview);
    pos = end + 1;
  }
}

std::string jsonString(std::string_view s) {
  // Writes s as a JSON string literal without escaping non-ASCII characters; invalid UTF-8 is
  // replaced rather than thrown on.
  return OrderedJson(std::string(s)).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A JSON string or null (which reads as empty, as a missing member would).
bool decodeText(const OrderedJson& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Decodes one raw member value. Anything but a string or null is refused, and null gives empty
// text.
Result<std::string> rawText(const std::string& raw) {
  OrderedJson v = OrderedJson::parse(raw, nullptr, false);
  std::string out;
  if (v.is_discarded() || !decodeText(v, out)) return Fail(kUpdateStateNeedsReview);
  return out;
}

struct ownedFile {
  std::string Relative;
  std::string Hash;
};

struct receipt {
  int64_t Schema = 0;
  std::string Product;
  std::string DeviceKey;
  std::string UpdatedUtc;
  std::vector<ownedFile> Files;
};

bool decodeOwnedFile(const OrderedJson& v, ownedFile& out) {
  // A null entry decodes as an entry with both fields empty.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  // Each member must be Relative or Hash in any ASCII case and hold a string or null; any other
  // member fails the whole entry.
  for (const auto& [key, value] : v.items()) {
    std::string* field = equalFoldASCII(key, "Relative") ? &out.Relative
                         : equalFoldASCII(key, "Hash")   ? &out.Hash
                                                         : nullptr;
    if (field == nullptr || !decodeText(value, *field)) return false;
  }
  return true;
}

// Member names match without regard to case; unknown members are refused.
Result<receipt> decodeReceipt(std::string_view text) {
  OrderedJson v = OrderedJson::parse(text, nullptr, false);
  // Parsing without exceptions yields a discarded value for bad text, which is not an object and
  // so is refused here too.
  if (!v.is_object()) return Fail(kUpdateStateNeedsReview);
  receipt r;
  // Repeated names were already refused by uniqueJSON; here a later match would only overwrite an
  // earlier one.
  for (const auto& [key, value] : v.items()) {
    bool ok = false;
    if (equalFoldASCII(key, "Schema")) {
      if (value.is_null()) {
        ok = true;
      } else if (value.is_number_unsigned()) {
        ok = value.get<uint64_t>() <= uint64_t{INT64_MAX};
        r.Schema = ok ? static_cast<int64_t>(value.get<uint64_t>()) : 0;
      } else if (value.is_number_integer()) {
        ok = true;
        r.Schema = value.get<int64_t>();
      }
    } else if (equalFoldASCII(key, "Product")) {
      ok = decodeText(value, r.Product);
    } else if (equalFoldASCII(key, "DeviceKey")) {
      ok = decodeText(value, r.DeviceKey);
    } else if (equalFoldASCII(key, "UpdatedUtc")) {
      ok = decodeText(value, r.UpdatedUtc);
    } else if (equalFoldASCII(key, "Files")) {
      // Files may be null, which means no entries. One bad entry refuses the whole receipt.
      ok = value.is_null() || value.is_array();
      r.Files.clear();
      if (value.is_array()) {
        for (const OrderedJson& entry : value) {
          ownedFile f;
          if (!decodeOwnedFile(entry, f)) return Fail(kUpdateStateNeedsReview);
          r.Files.push_back(std::move(f));
        }
      }
    }
    // Reached with ok false for unknown names and wrong types alike.
    if (!ok) return Fail(kUpdateStateNeedsReview);
  }
  return r;
}

// Writes the canonical member names in a fixed order, because OrderedJson keeps insertion order,
// whatever case or order the input used.
std::string encodeReceipt(const receipt& r) {
  OrderedJson files = OrderedJson::array();
  for (const ownedFile& f : r.Files) {
    OrderedJson entry = OrderedJson::object();
    entry["Relative"] = f.Relative;
    entry["Hash"] = f.Hash;
    files.push_back(std::move(entry));
  }
  OrderedJson j = OrderedJson::object();
  j["Schema"] = r.Schema;
  j["Product"] = r.Product;
  j["DeviceKey"] = r.DeviceKey;
  j["UpdatedUtc"] = r.UpdatedUtc;
  j["Files"] = std::move(files);
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The new inventory and the version the current one records.
Result<std::pair<std::string, std::string>> rewriteInventory(const std::string& inventory,
                                                             const std::string& executable,
                                                             const Manifest& manifest) {
  // The inventory must have exactly six members. Files and PayloadVersion are only checked for
  // presence, and Files is carried over as raw text.
  Result<std::map<std::string, std::string>> members = rawMembers(inventory);
  if (!members || members->size() != 6 || !members->contains("Files") ||
      !members->contains("PayloadVersion")) {
    return Fail(kUpdateStateNeedsReview);
  }
  std::map<std::string, std::string> text;
  // These four must exist with a string or null value; they are decoded only so that they can be
  // compared below.
  for (const char* key : {"Protocol", "ReceiverPath", "ReceiverVersion", "ReceiverSha256"}) {
    auto it = members->find(key);
    if (it == members->end()) return Fail(kUpdateStateNeedsReview);
    Result<std::string> value = rawText(it->second);
    if (!value) return Fail(value.error());
    text[key] = *value;
  }
  // The inventory must describe the executable installed now: ReceiverPath joins the USB folder
  // with target 0, and ReceiverSha256 must equal the digest of the current executable bytes.
  if (text["Protocol"] != kInventoryProtocol ||
      text["ReceiverPath"] != std::string(kInventoryReceiverDir) + std::string(kTargets[0]) ||
      !ValidVersion(text["ReceiverVersion"]) || text["ReceiverSha256"] != digest(executable)) {
    return Fail(kUpdateStateNeedsReview);
  }
  (*members)["ReceiverVersion"] = jsonString(manifest.Version);
  (*members)["PayloadVersion"] = jsonString(manifest.Version);
  (*members)["ReceiverSha256"] = jsonString(manifest.SHA256);
  // Only the two version members and the digest change; the others keep their raw text. Members
  // are joined again in sorted key order, so Files comes first and ReceiverVersion last.
  std::string out = "{";
  for (const auto& [key, raw] : *members) {
    if (out.size() > 1) out.push_back(',');
    out += jsonString(key) + ":" + raw;
  }
  out.push_back('}');
  // The old ReceiverVersion is returned as the version being replaced.
  return std::pair{out, text["ReceiverVersion"]};
}

}  // namespace

Result<std::string> plainPath(FileSystem& fs, const std::string& root, std::string_view relative) {
  // Refused before the file system is touched: empty text, an absolute path or any backslash.
  if (relative.empty() || relative.front() == '/' ||
      relative.find('\\') != std::string_view::npos) {
    return Fail(kUpdateStateNeedsReview);
  }
  // Uses Lstat, so a root that is itself a symbolic link is refused.
  Result<FileInfo> rootInfo = fs.Lstat(root);
  if (!rootInfo || !rootInfo->IsDir()) return Fail(kUpdateStateNeedsReview);

  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = relative.find('/', start);
    // With slash at npos, substr takes the rest of the text. Empty parts catch "a//b" and a
    // trailing "/"; the colon check rules out names such as "c:".
    std::string_view part = relative.substr(start, slash - start);
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos) {
      return Fail(kUpdateStateNeedsReview);
    }
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  std::string path = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    path = base::JoinPath(path, parts[i]);
    // Each prefix is checked with lstat, so a link anywhere on the way is seen rather than
    // followed.
    Result<FileInfo> info = fs.Lstat(path);
    if (!info) {
      // Only the last component may be missing, which gives a path for a file yet to be created; a
      // missing directory on the way fails.
      if (last && info.error().Is(base::kNotExist)) return path;
      return Fail(kUpdateStateNeedsReview);
    }
    // Links fail at every level. Components before the last must be directories and the last a
    // regular file or a directory, so a fifo or a device is refused.
    if (info->IsSymlink() || (!last && !info->IsDir()) ||
        (last && !info->IsRegular() && !info->IsDir())) {
      return Fail(kUpdateStateNeedsReview);
    }
  }
  return path;
}

// Reads through the one descriptor checked by openBounded, so the size check and the read concern
// the same file.
Result<std::string> readBounded(FileSystem& fs, const std::string& root, std::string_view relative,
                                int64_t limit) {
  Result<openedFile> file = openBounded(fs, root, relative, limit);
  if (!file) return Fail(file.error());
  // Read one byte past the limit so that a file that grew since fstat is noticed.
  std::string content(static_cast<size_t>(file->info.size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    // When the buffer is full, a file holding more than limit bytes is refused; otherwise the
    // buffer grows by one chunk, never past limit + 1 bytes. Example: a 10-byte file with limit 10
    // gets an 11-byte buffer and ends on the 0-byte read with 10 bytes filled.
    if (filled == content.size()) {
      if (static_cast<int64_t>(filled) > limit) return Fail(kUpdateStateNeedsReview);
      content.resize(std::min<size_t>(content.size() + kReadChunk, static_cast<size_t>(limit) + 1));
    }
    Result<size_t> n = fs.Read(
        file->fd.get(),
        std::span(reinterpret_cast<uint8_t*>(content.data()) + filled, content.size() - filled));
    if (!n) return Fail(kUpdateStateNeedsReview);
    // A read of zero bytes is the end of the file.
    if (*n == 0) break;
    filled += *n;
  }
  // Catches growth past limit that ended exactly at the buffer's end.
  if (static_cast<int64_t>(filled) > limit) return Fail(kUpdateStateNeedsReview);
  content.resize(filled);
  return content;
}

Result<std::string> fileDigest(FileSystem& fs, const std::string& root, std::string_view relative,
                               int64_t limit) {
  Result<openedFile> file = openBounded(fs, root, relative, limit);
  if (!file) return Fail(file.error());
  Sha256 sha;
  std::vector<uint8_t> chunk(kReadChunk);
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = fs.Read(file->fd.get(), chunk);
    if (!n) return Fail(kUpdateStateNeedsReview);
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    // Stops as soon as the stream passes limit, without hashing the rest.
    if (total > limit) return Fail(kUpdateStateNeedsReview);
    sha.Update(std::span(chunk).first(*n));
  }
  // A count other than fstat's size means the file changed while it was read.
  if (total != file->info.size) return Fail(kUpdateStateNeedsReview);
  return sha.HexDigest();
}

// Any parse failure, including the walker's refusals, collapses to one error.
Error uniqueJSON(std::string_view bytes) {
  uniqueWalker walker;
  if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &walker)) {
    return kUpdateStateNeedsReview;
  }
  return {};
}

Result<InventoryUpdate> updateInventory(const std::array<std::string, 3>& current,
                                        const Manifest& manifest,
                                        std::chrono::system_clock::time_point now) {
  // Both documents are screened first, because rawMembers and decodeReceipt rely on valid text
  // with unique keys.
  if (uniqueJSON(current[1]) || uniqueJSON(current[2])) return Fail(kUpdateStateNeedsReview);
  // current[0] is the executable, current[1] the inventory and current[2] the receipt, in kTargets
  // order.
  Result<std::pair<std::string, std::string>> inventory =
      rewriteInventory(current[1], current[0], manifest);
  if (!inventory) return Fail(inventory.error());
  const std::string& newInventory = inventory->first;

  Result<receipt> r = decodeReceipt(current[2]);
  // The receipt must be schema 1 for this product, with a device key of 64 lower-case hex
  // characters and at most 1024 entries.
  if (!r || r->Schema != 1 || r->Product != kUpdateProduct || !IsLowerHex(r->DeviceKey, 64) ||
      r->Files.size() > kMaxReceiptFiles) {
    return Fail(kUpdateStateNeedsReview);
  }
  const std::string executablePath = std::string(kReceiptInstallDir) + std::string(kTargets[0]);
  const std::string inventoryPath = std::string(kReceiptInstallDir) + std::string(kTargets[1]);
  // The lower-cased forms are compared so that a tracked entry written in another case is found;
  // it is then refused below unless its exact text matches.
  const std::string executableKey = lowerText(executablePath);
  const std::string inventoryKey = lowerText(inventoryPath);
  std::set<std::string> seen;
  bool executableFound = false;
  bool inventoryFound = false;
  for (ownedFile& f : r->Files) {
    // Duplicates are detected on the lower-cased path, so two entries that differ only in case
    // fail.
    std::string key = lowerText(f.Relative);
    if (!seen.insert(key).second || f.Relative.size() > kMaxRelativeBytes ||
        !IsLowerHex(f.Hash, 64)) {
      return Fail(kUpdateStateNeedsReview);
    }
    // The executable entry must record the digest of the current bytes; it then takes the
    // manifest's digest of the new executable.
    if (key == executableKey) {
      if (f.Relative != executablePath || f.Hash != digest(current[0])) {
        return Fail(kUpdateStateNeedsReview);
      }
      f.Hash = manifest.SHA256;
      executableFound = true;
    } else if (key == inventoryKey) {
      if (f.Relative != inventoryPath || f.Hash != digest(current[1])) {
        return Fail(kUpdateStateNeedsReview);
      }
      // The inventory entry gets the digest of the rewritten inventory text, so the two outputs
      // agree with each other.
      f.Hash = digest(newInventory);
      inventoryFound = true;
    }
  }
  // Both tracked entries must be present. Other entries pass through with their hashes untouched.
  if (!executableFound || !inventoryFound) return Fail(kUpdateStateNeedsReview);
  r->UpdatedUtc = base::FormatRFC3339(now);

  InventoryUpdate update;
  // contents[0] stays empty; the slot indexes follow kTargets.
  update.contents[1] = newInventory;
  update.contents[2] = encodeReceipt(*r);
  update.previousVersion = inventory->second;
  return update;
}

}  // namespace inkrelay::selfupdate
