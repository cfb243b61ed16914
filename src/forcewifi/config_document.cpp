/*
 * Reads the e-reader's configuration file, finds the ForceWifiOn key inside [DeveloperSettings] by
 * byte offset, and writes back an edited copy only when the file has not changed since it was
 * read. readWholeFile feeds parseForceWifiDocument, which splits the bytes into lines with
 * splitForceWifiLines and classifies each one with parseINISection and parseINIKeyValue. The
 * resulting document keeps the raw bytes plus the offsets of the section header and key lines.
 * removeLeaseOwnedForceWifi uses those offsets to cut lines from the raw bytes.
 * rewriteConfigIfUnchanged re-reads the file, compares it byte for byte with what the edit was
 * computed from, and replaces it atomically through ExactModeFileSystem.
 */
#include "forcewifi/config_document.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "forcewifi/file_read.h"
#include "platform/files.h"

namespace inkrelay::forcewifi {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Section and key names are matched by exact, case-sensitive equality, so "[developersettings]"
// and "forcewifion" do not count.
constexpr std::string_view kSectionName = "DeveloperSettings";
constexpr std::string_view kKeyName = "ForceWifiOn";

struct FileContents {
  std::string bytes;
  platform::FileInfo info;
};

// The whole file and the status of the very file that was read.
Result<FileContents> readWholeFile(platform::FileSystem& fs, const std::string& path,
                                   std::string_view readContext, std::string_view statContext) {
  auto fd = fs.Open(path, O_RDONLY, 0);
  if (!fd) return Fail(Error::Wrap(readContext, fd.error()));
  platform::UniqueFd file(fs, *fd);
  // The maximum size_t limit means no size cap: reading stops only at end of file or on an error.
  auto bytes = ReadUpTo(fs, file.get(), std::numeric_limits<size_t>::max());
  if (!bytes) return Fail(Error::Wrap(readContext, bytes.error()));
  // The status comes from the open descriptor rather than a fresh stat of the path, so the
  // permission bits belong to the same file whose bytes were read.
  auto info = fs.Fstat(file.get());
  if (!info) return Fail(Error::Wrap(statContext, info.error()));
  return FileContents{std::move(*bytes), *info};
}

// Gives the files it creates exactly the requested permission bits, whatever the
// process's umask, so the rewritten configuration keeps the owner's bits.
class ExactModeFileSystem : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  // Only opens that may create a file are corrected. If Fstat fails or the bits already match, the
  // descriptor is returned untouched, and a failed Chmod is ignored.
  Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    auto fd = inner_.Open(path, flags, mode);
    if (!fd || (flags & O_CREAT) == 0) return fd;
    auto info = inner_.Fstat(*fd);
    if (info && info->Perm() != (mode & 07777)) {
      // Best effort: a file system with fixed modes (FAT) refuses, and the
      // umask's narrower bits are then the best we can do.
      (void)inner_.Chmod(path, mode & 07777);
    }
    return fd;
  }
};

}  // namespace

// Each line's end includes its terminator, so erasing [start, end) removes the whole line. For
// example, "a\r\nb" gives {0,3,"a"} and {3,4,"b"}, and "a\n" gives a single line {0,2,"a"}.
std::vector<forceWifiLine> splitForceWifiLines(std::string_view bytes) {
  std::vector<forceWifiLine> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) {
      // The last line has no line feed, so any trailing carriage return stays in its text ("x\r"
      // keeps "x\r").
      lines.push_back({start, bytes.size(), std::string(bytes.substr(start))});
      break;
    }
    size_t textEnd = lf;
    // The textEnd > start guard keeps an empty line like "\n" from looking before its own start,
    // and it strips only the one carriage return next to the line feed.
    if (textEnd > start && bytes[textEnd - 1] == '\r') --textEnd;
    lines.push_back({start, lf + 1, std::string(bytes.substr(start, textEnd - start))});
    start = lf + 1;
  }
  return lines;
}

std::optional<std::string> parseINISection(std::string_view text) {
  text = base::TrimSpace(text);
  // After trimming, the bracket must be both the first and the last character, so "[a] x" is
  // refused. "[]" and "[  ]" are refused further down because their names are empty.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::string_view name = base::TrimSpace(text.substr(1, text.size() - 2));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<INIKeyValue> parseINIKeyValue(std::string_view text) {
  // The split is on the first '=', so "Key = a = b" gives the value "a = b".
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = base::TrimSpace(text.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return INIKeyValue{std::string(key), std::string(base::TrimSpace(text.substr(eq + 1)))};
}

Result<forceWifiDocument> parseForceWifiDocument(std::string_view bytes) {
  forceWifiDocument doc;
  doc.raw = std::string(bytes);
  // inside is true only between a [DeveloperSettings] header and the next header that parses.
  // Lines before any header, or in other sections, are skipped without being counted.
  bool inside = false;
  for (forceWifiLine& line : splitForceWifiLines(bytes)) {
    std::string_view text = base::TrimSpace(line.text);
    if (auto name = parseINISection(text)) {
      // Any other valid header ends the section. "[]" is not a valid header, so inside the section
      // it is counted as an other line instead.
      if (*name != kSectionName) {
        inside = false;
        continue;
      }
      // The duplicate check runs whenever a matching header appears, so a second
      // [DeveloperSettings] anywhere in the file fails the whole parse.
      if (doc.sectionPresent) {
        return Fail(
            Error::Text("Kobo configuration contains duplicate [DeveloperSettings] sections"));
      }
      inside = true;
      doc.sectionPresent = true;
      doc.sectionLine = std::move(line);
      continue;
    }
    // Blank and comment lines are neither counted nor parsed, so they never stop a newly added
    // section header from being cut later.
    if (!inside || text.empty() || text.front() == '#' || text.front() == ';') continue;
    auto kv = parseINIKeyValue(text);
    // Lines with no '=' or with an empty key, such as "garbage" or "=x", count as other lines.
    if (!kv) {
      ++doc.otherLines;
      continue;
    }
    if (kv->key != kKeyName) {
      ++doc.otherKeys;
      continue;
    }
    // The value is checked before the duplicate test, so a second key with a bad value reports the
    // value error rather than the duplicate.
    if (kv->value != kForceWifiTrue && kv->value != kForceWifiFalse) {
      return Fail(Error::Text("Kobo configuration has invalid ForceWifiOn value " +
                              base::Quote(kv->value)));
    }
    if (doc.keyPresent) {
      return Fail(
          Error::Text("Kobo configuration contains duplicate DeveloperSettings ForceWifiOn keys"));
    }
    doc.value = kv->value;
    doc.keyPresent = true;
    // The line is moved out of the temporary vector; its offsets index into raw.
    doc.keyLine = std::move(line);
  }
  return doc;
}

Result<forceWifiDocument> readForceWifiDocument(platform::FileSystem& fs, const std::string& path) {
  // The e-reader's own file, read whole: refusing a large one would strand the lease.
  auto contents = readWholeFile(fs, path, "read Kobo configuration", "stat Kobo configuration");
  if (!contents) return Fail(contents.error());
  auto doc = parseForceWifiDocument(contents->bytes);
  if (!doc) return Fail(doc.error());
  doc->info = contents->info;
  return doc;
}

// The key line is cut only when it holds "false". The header is cut only when the section did not
// exist before and now holds nothing counted. For
// "[General]\r\nlang=zh\r\n[DeveloperSettings]\r\nForceWifiOn=false\r\n", the cuts are [41,60) and
// then [20,41), which leaves the first 20 bytes.
std::string removeLeaseOwnedForceWifi(const forceWifiDocument& doc, bool originalSectionPresent) {
  std::vector<const forceWifiLine*> cuts;
  if (doc.keyPresent && doc.value == kForceWifiFalse) cuts.push_back(&doc.keyLine);
  if (!originalSectionPresent && doc.sectionPresent && doc.otherKeys == 0 && doc.otherLines == 0) {
    cuts.push_back(&doc.sectionLine);
  }
  // Returning raw itself lets the caller detect "nothing to remove" with a plain equality test and
  // skip the write.
  if (cuts.empty()) return doc.raw;
  // Cut the later range first so the earlier one's offsets stay valid.
  std::sort(cuts.begin(), cuts.end(),
            [](const forceWifiLine* a, const forceWifiLine* b) { return a->start > b->start; });
  std::string out = doc.raw;
  for (const forceWifiLine* line : cuts) out.erase(line->start, line->end - line->start);
  return out;
}

Error rewriteConfigIfUnchanged(platform::FileSystem& fs, platform::Random& random,
                               const std::string& path, std::string_view expected,
                               std::string_view newBytes, mode_t perm) {
  auto current =
      readWholeFile(fs, path, "re-read Kobo configuration", "re-read Kobo configuration");
  if (!current) return current.error();
  // The sentinel is returned unwrapped, so callers can match it with Is(kConfigurationChanged).
  // Nothing has been written at this point.
  if (current->bytes != expected) return kConfigurationChanged;
  ExactModeFileSystem exact(fs);
  // The write goes through the exact-mode wrapper so the replacement file gets perm regardless of
  // the umask.
  Error err = platform::writeFileAtomically(exact, random, path, newBytes, perm);
  if (err) return Error::Wrap("restore Kobo configuration", err);
  return {};
}

}  // namespace inkrelay::forcewifi
