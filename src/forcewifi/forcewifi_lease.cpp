/*
 * Keeps a lease on the e-reader's ForceWifiOn setting through a small JSON marker file that
 * records the key's original value and whether its section existed. Prepare creates the marker in
 * the prepared phase, MarkActive moves it to active once the configuration reads "true", and
 * BeginFinish moves any phase to restoring. OriginalIsTrue, OriginalIsFalse and Finalize all
 * require the restoring phase. Finalize restores the configuration and then removes the marker.
 * Every marker is validated before it is written, replaced atomically with mode 0600 and flushed.
 * Decoding accepts exactly one strict JSON object with known, correctly typed members.
 */
#include "forcewifi/forcewifi_lease.h"

#include <fcntl.h>

#include <cerrno>
#include <expected>
#include <limits>
#include <sstream>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "forcewifi/file_read.h"
#include "platform/files.h"

namespace inkrelay::forcewifi {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// A marker is five short members; anything near this size is not one of ours.
constexpr size_t kMaxMarkerBytes = 65536;

// Detail errors keep the kMarkerInvalid sentinel, so callers can match any marker problem with Is.
Error invalid(std::string_view detail) { return Error::Detail(kMarkerInvalid, detail); }

// The message reads like "restore requires true, found false" under the kConfigurationMismatch
// sentinel.
Error mismatch(std::string_view requirement, std::string_view found) {
  return Error::Detail(kConfigurationMismatch,
                       std::string(requirement) + ", found " + std::string(found));
}

bool isPhase(std::string_view phase) {
  return phase == kPhasePrepared || phase == kPhaseActive || phase == kPhaseRestoring;
}

bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool blankPath(std::string_view path) {
  return path.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The library's message without its "[json.exception...] " tag.
std::string decoderMessage(const base::Json::exception& e) {
  std::string_view what = e.what();
  size_t tag = what.find("] ");
  // The prefix up to the first "] " is stripped only when the message starts with '['. Other
  // messages pass through whole.
  if (what.starts_with("[") && tag != std::string_view::npos) what.remove_prefix(tag + 2);
  return std::string(what);
}

// Decodes the first JSON value of text as a stream decoder would and reports where
// it ended, so that what follows can be judged on its own.
std::expected<size_t, std::string> firstValueEnd(std::string_view text) {
  std::istringstream in{std::string(text)};
  base::Json value;
  try {
    in >> value;
  } catch (const base::Json::exception& e) {
    return std::unexpected(decoderMessage(e));
  }
  // Once the stream has hit the end, tellg cannot report a position, so the whole text counts as
  // the first value.
  if (in.eof()) return text.size();
  std::streamoff end = in.tellg();
  if (end < 0) return text.size();
  return static_cast<size_t>(end);
}

// An absent or null member leaves out at its default. Any other non-string value is refused by
// name.
Error readString(const base::OrderedJson& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return invalid(std::string("member \"") + key + "\" must be a string");
  out = it->get<std::string>();
  return {};
}

Error readBool(const base::OrderedJson& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return invalid(std::string("member \"") + key + "\" must be a boolean");
  out = it->get<bool>();
  return {};
}

// Accepts signed integers and unsigned integers up to the int64 maximum. Larger unsigned numbers
// and floats such as 1.0 are refused.
Error readVersion(const base::OrderedJson& obj, int64_t& out) {
  auto it = obj.find("version");
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  return invalid("member \"version\" must be an integer");
}

}  // namespace

// Version must be 1 and the phase known. An original "true" or "false" needs the section to have
// existed and cannot be project-added. An original "absent" in the active phase must own the added
// key. Any other original value is refused.
Error validateForceWifiLeaseMarker(const ForceWifiLeaseMarker& m) {
  if (m.Version != 1) return invalid("unsupported version " + std::to_string(m.Version));
  if (!isPhase(m.Phase)) return invalid("unsupported phase " + base::Quote(m.Phase));
  if (m.Original == kForceWifiTrue || m.Original == kForceWifiFalse) {
    if (!m.OriginalDeveloperSectionPresent) {
      return invalid("value " + m.Original + " requires an original DeveloperSettings section");
    }
    if (m.ProjectAddedForceWifiKey) return invalid("an existing key cannot be project-added");
    return {};
  }
  if (m.Original == kForceWifiAbsent) {
    if (m.Phase == kPhaseActive && !m.ProjectAddedForceWifiKey) {
      return invalid("ACTIVE absent lease must own the added key");
    }
    return {};
  }
  return invalid("unsupported original value " + base::Quote(m.Original));
}

std::string EncodeForceWifiLeaseMarker(const ForceWifiLeaseMarker& m) {
  base::OrderedJson obj;
  // OrderedJson keeps members in insertion order, so every marker is encoded with the same member
  // order and a trailing newline.
  obj["version"] = m.Version;
  obj["phase"] = m.Phase;
  obj["original"] = m.Original;
  obj["originalDeveloperSectionPresent"] = m.OriginalDeveloperSectionPresent;
  obj["projectAddedForceWifiKey"] = m.ProjectAddedForceWifiKey;
  return base::IndentedJSON(obj) + "\n";
}

Result<ForceWifiLeaseMarker> DecodeForceWifiLeaseMarker(std::string_view text) {
  auto end = firstValueEnd(text);
  // Only the first JSON value is given to the strict parser. Anything after it is judged
  // separately below, so trailing data gets its own message.
  if (!end) return Fail(invalid(end.error()));
  auto parsed = base::ParseStrictJSON(text.substr(0, *end));
  if (!parsed) return Fail(invalid(parsed.error().text()));
  const base::OrderedJson& obj = *parsed;
  if (!obj.is_object()) return Fail(invalid("marker is not a JSON object"));
  Error err = base::RequireKnownMembers(
      obj, {"version", "phase", "original", "originalDeveloperSectionPresent",
            "projectAddedForceWifiKey"});
  if (err) return Fail(invalid(err.text()));

  ForceWifiLeaseMarker m;
  // The braced list evaluates all five reads left to right before the loop, and the first error in
  // that order is returned. Missing members keep the defaults of ForceWifiLeaseMarker.
  for (const Error& e :
       {readVersion(obj, m.Version), readString(obj, "phase", m.Phase),
        readString(obj, "original", m.Original),
        readBool(obj, "originalDeveloperSectionPresent", m.OriginalDeveloperSectionPresent),
        readBool(obj, "projectAddedForceWifiKey", m.ProjectAddedForceWifiKey)}) {
    if (e) return Fail(e);
  }

  std::string_view rest = text.substr(*end);
  if (!onlySpace(rest)) {
    auto next = firstValueEnd(rest);
    // If the trailing text parses as another value, the message is "marker contains trailing
    // JSON". Otherwise the decoder's own error for the garbage is reported.
    return Fail(invalid(next ? "marker contains trailing JSON" : next.error()));
  }
  // Semantic validation runs only after the structural checks have passed.
  if (Error bad = validateForceWifiLeaseMarker(m)) return Fail(bad);
  return m;
}

ForceWifiLease::ForceWifiLease(platform::FileSystem& fs, platform::Random& random,
                               std::string configPath, std::string markerPath,
                               std::optional<ForceWifiPersistence> persistence)
    : fs_(fs),
      random_(random),
      configPath_(std::move(configPath)),
      markerPath_(std::move(markerPath)),
      persistence_(std::move(persistence)) {}

// A path made only of whitespace counts as blank, just like an empty one.
Error ForceWifiLease::validatePaths() const {
  if (blankPath(configPath_)) return Error::Text("force wifi configuration path is empty");
  if (blankPath(markerPath_)) return Error::Text("force wifi lease marker path is empty");
  return {};
}

// The public entry point checks the paths first; the private readMarker assumes they have already
// been checked.
Result<ForceWifiLeaseMarker> ForceWifiLease::ReadMarker() {
  if (Error err = validatePaths()) return Fail(err);
  return readMarker();
}

Result<ForceWifiLeaseMarker> ForceWifiLease::readMarker() {
  auto fd = fs_.Open(markerPath_, O_RDONLY, 0);
  if (!fd) {
    // A missing marker returns the bare kMarkerNotFound sentinel. Prepare depends on it to know it
    // should create a new lease.
    if (fd.error().Is(base::kNotExist)) return Fail(kMarkerNotFound);
    return Fail(Error::Wrap("read force wifi lease marker", fd.error()));
  }
  platform::UniqueFd file(fs_, *fd);
  // One byte more than allowed tells a marker of exactly the limit from a larger one.
  auto bytes = ReadUpTo(fs_, file.get(), kMaxMarkerBytes + 1);
  if (!bytes) return Fail(Error::Wrap("read force wifi lease marker", bytes.error()));
  if (bytes->size() > kMaxMarkerBytes) return Fail(invalid("marker is unexpectedly large"));
  return DecodeForceWifiLeaseMarker(*bytes);
}

// The injected persistence, when set, replaces the platform flush. Either way, a failure is
// re-issued under kPersistenceBarrier with only its text kept.
Error ForceWifiLease::persistPathAndDirectory(const std::string& path) {
  Error err = persistence_ ? persistence_->PathAndDirectory(path)
                           : platform::persistForceWifiPathAndDirectory(fs_, path);
  return err ? Error::Detail(kPersistenceBarrier, err.text()) : Error();
}

Error ForceWifiLease::persistDirectory(const std::string& directory) {
  Error err = persistence_ ? persistence_->Directory(directory)
                           : platform::persistForceWifiDirectory(fs_, directory);
  return err ? Error::Detail(kPersistenceBarrier, err.text()) : Error();
}

// Validating first ensures an invalid marker is never written.
Error ForceWifiLease::storeMarker(const ForceWifiLeaseMarker& m) {
  if (Error err = validateForceWifiLeaseMarker(m)) return err;
  if (Error err = platform::MkdirAll(fs_, base::DirPath(markerPath_), 0755))
    return Error::Wrap("create force wifi marker directory", err);
  if (Error err = platform::writeFileAtomically(fs_, random_, markerPath_,
                                                EncodeForceWifiLeaseMarker(m), 0600)) {
    return Error::Wrap("write force wifi lease marker", err);
  }
  // The marker must be on storage before the step reports success: the next
  // menu action trusts it.
  if (Error err = persistPathAndDirectory(markerPath_))
    return Error::Wrap("persist force wifi lease marker", err);
  return {};
}

// Repeated calls are idempotent: an existing non-restoring marker is flushed again and returned
// unchanged. Only kMarkerNotFound leads to reading the configuration and creating a marker at
// version 1 in the prepared phase, recording the current value and section presence with no key
// claimed.
Result<ForceWifiLeaseMarker> ForceWifiLease::Prepare() {
  auto existing = ReadMarker();
  if (existing) {
    if (existing->Phase == kPhaseRestoring) return Fail(kAlreadyRestoring);
    // A repeated Prepare may follow a crash before the first one's flush landed.
    if (Error err = persistPathAndDirectory(markerPath_)) {
      return Fail(Error::Wrap("persist existing force wifi lease marker", err));
    }
    return existing;
  }
  // Here existing holds an error. Any error other than not-found, such as an invalid marker, is
  // passed back as is and nothing is created.
  if (!existing.error().Is(kMarkerNotFound)) return existing;

  auto doc = readForceWifiDocument(fs_, configPath_);
  if (!doc) return Fail(doc.error());
  ForceWifiLeaseMarker m{1, std::string(kPhasePrepared), doc->value, doc->sectionPresent, false};
  if (Error err = storeMarker(m)) return Fail(err);
  return m;
}

// The configuration must already read "true". A marker that is already active is only flushed
// again; a prepared one is rewritten as active.
Result<ForceWifiLeaseMarker> ForceWifiLease::MarkActive() {
  auto m = ReadMarker();
  if (!m) return m;
  if (m->Phase == kPhaseRestoring) return Fail(kAlreadyRestoring);
  if (m->Phase != kPhasePrepared && m->Phase != kPhaseActive) {
    return Fail(invalid("cannot activate phase " + base::Quote(m->Phase)));
  }
  auto doc = readForceWifiDocument(fs_, configPath_);
  if (!doc) return Fail(doc.error());
  if (doc->value != kForceWifiTrue) return Fail(mismatch("activation requires true", doc->value));
  if (m->Phase == kPhaseActive) {
    if (Error err = persistPathAndDirectory(markerPath_)) {
      return Fail(Error::Wrap("persist active force wifi lease marker", err));
    }
    return m;
  }
  m->Phase = kPhaseActive;
  // With no key before the lease, the true in the file now is the lease's to remove.
  m->ProjectAddedForceWifiKey = m->Original == kForceWifiAbsent;
  if (Error err = storeMarker(*m)) return Fail(err);
  return m;
}

// Accepts every valid phase, including restoring, and rewrites the marker each time, so the call
// can be repeated.
Result<ForceWifiLeaseMarker> ForceWifiLease::BeginFinish() {
  auto m = ReadMarker();
  if (!m) return m;
  if (!isPhase(m->Phase)) return Fail(invalid("cannot finish phase " + base::Quote(m->Phase)));
  m->Phase = kPhaseRestoring;
  // A lease that never reached ACTIVE may still have had the key added by the
  // setting's switch; claim it so Finalize cleans it up.
  if (m->Original == kForceWifiAbsent) m->ProjectAddedForceWifiKey = true;
  if (Error err = storeMarker(*m)) return Fail(err);
  return m;
}

Result<ForceWifiLeaseMarker> ForceWifiLease::readRestoringMarker(std::string_view operation) {
  auto m = ReadMarker();
  if (!m) return m;
  if (m->Phase != kPhaseRestoring) {
    return Fail(invalid(std::string(operation) + " requires " + std::string(kPhaseRestoring) +
                        ", found " + m->Phase));
  }
  return m;
}

Result<bool> ForceWifiLease::OriginalIsTrue() {
  auto m = readRestoringMarker("restore predicate");
  if (!m) return Fail(m.error());
  return m->Original == kForceWifiTrue;
}

// An absent original counts as false because restoring it leaves the key missing or "false", never
// "true".
Result<bool> ForceWifiLease::OriginalIsFalse() {
  auto m = readRestoringMarker("restore predicate");
  if (!m) return Fail(m.error());
  return m->Original == kForceWifiFalse || m->Original == kForceWifiAbsent;
}

// For a "true" or "false" original, the configuration is only checked to hold that value and is
// never written. For "absent", "true" is refused. The lease's lines are cut only if the marker
// claims the key.
Error ForceWifiLease::restoreConfig(const ForceWifiLeaseMarker& m) {
  auto doc = readForceWifiDocument(fs_, configPath_);
  if (!doc) return doc.error();
  if (m.Original == kForceWifiTrue) {
    return doc->value == kForceWifiTrue ? Error() : mismatch("restore requires true", doc->value);
  }
  if (m.Original == kForceWifiFalse) {
    return doc->value == kForceWifiFalse ? Error() : mismatch("restore requires false", doc->value);
  }
  if (m.Original != kForceWifiAbsent)
    return invalid("unsupported original value " + base::Quote(m.Original));
  if (doc->value == kForceWifiTrue) return mismatch("restore requires logical false", doc->value);
  if (!m.ProjectAddedForceWifiKey) return {};
  std::string edited = removeLeaseOwnedForceWifi(*doc, m.OriginalDeveloperSectionPresent);
  // Nothing to cut means no write, so an already restored file is left untouched and the call
  // stays repeatable.
  if (edited == doc->raw) return {};
  return rewriteConfigIfUnchanged(fs_, random_, configPath_, doc->raw, edited,
                                  doc->info.Perm() & 0777);
}

// The order is restore the file, flush it, remove the marker, then flush the marker's directory. A
// failure at any step before the removal leaves the restoring marker in place, so Finalize can
// simply run again.
Error ForceWifiLease::Finalize() {
  auto m = readRestoringMarker("finalize");
  if (!m) return m.error();
  if (Error err = restoreConfig(*m)) return err;
  // The owner's file must be durable before the marker that protects it goes.
  if (Error err = persistPathAndDirectory(configPath_))
    return Error::Wrap("persist restored Kobo configuration", err);
  if (Error err = fs_.Unlink(markerPath_))
    return Error::Wrap("remove force wifi lease marker", err);
  Error err = persistDirectory(base::DirPath(markerPath_));
  if (!err) return {};
  // The removal may not survive a power cut; put the marker back so this step
  // can simply be repeated rather than leave the outcome unknown.
  Error removal = Error::Wrap("persist force wifi lease marker removal", err);
  // The marker is recreated in the restoring phase. If that also fails, both messages are joined
  // into one error.
  if (Error recreate = storeMarker(*m)) {
    return Error::Wrap(
        removal.text() + "\nrecreate force wifi lease marker after removal persistence failure",
        recreate);
  }
  return removal;
}

}  // namespace inkrelay::forcewifi
