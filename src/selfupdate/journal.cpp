/*
 * Converts an update journal to and from its stored JSON text and derives the public summary from
 * it. DecodeJournal first accepts only known members and copies them into a Journal. It then
 * passes the result to journalValid, which checks the rules that span fields. Every refusal,
 * whatever its cause, becomes kUpdateStateNeedsReview.
 */
#include "selfupdate/journal.h"

#include <algorithm>

#include "selfupdate/inventory.h"

namespace inkrelay::selfupdate {

using base::Fail;
using base::OrderedJson;
using base::Result;

namespace {

// Only the five named phases pass; an empty or differently cased phase is refused.
bool validPhase(std::string_view phase) {
  return phase == kPhasePrepared || phase == kPhaseApplying || phase == kPhaseProbation ||
         phase == kPhaseCommitted || phase == kPhaseRolledBack;
}

// Accepts both letter cases and returns true for an empty string, so the length must be checked
// first, as journalValid does with its 32-character test.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Always three elements, in index order, so decodeDigests can read them back by position.
OrderedJson digestsJSON(const std::array<std::string, 3>& digests) {
  OrderedJson a = OrderedJson::array();
  for (const std::string& d : digests) a.push_back(d);
  return a;
}

// Requires exactly three strings; a shorter or longer array, or any non-string element, fails
// without saying which.
bool decodeDigests(const OrderedJson& v, std::array<std::string, 3>& out) {
  if (!v.is_array() || v.size() != out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!v[i].is_string()) return false;
    out[i] = v[i].get<std::string>();
  }
  return true;
}

// The ID may use upper-case digits, but all six digests must be 64 lower-case hexadecimal
// characters; a missing "old" or "new" member leaves empty strings that fail here.
bool journalValid(const Journal& j) {
  if (j.Schema != 1 || j.ID.size() != 32 || !isHex(j.ID) || !ValidVersion(j.PreviousVersion) ||
      validate(j.Manifest) || !validPhase(j.Phase) || j.New[0] != j.Manifest.SHA256) {
    return false;
  }
  for (size_t i = 0; i < kTargets.size(); ++i) {
    if (!IsLowerHex(j.Old[i], 64) || !IsLowerHex(j.New[i], 64)) return false;
  }
  return true;
}

}  // namespace

// Members appear in the order they are assigned here because OrderedJson keeps insertion order,
// and the test compares this exact text.
std::string EncodeJournal(const Journal& j) {
  OrderedJson o = OrderedJson::object();
  o["schema"] = j.Schema;
  o["id"] = j.ID;
  o["phase"] = j.Phase;
  o["manifest"] = ManifestJSON(j.Manifest);
  o["previousVersion"] = j.PreviousVersion;
  o["old"] = digestsJSON(j.Old);
  o["new"] = digestsJSON(j.New);
  // Compact output with no indentation; invalid UTF-8 in a string is replaced instead of throwing.
  return o.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<Journal> DecodeJournal(std::string_view text) {
  // Parsing does not throw; malformed text yields a value that is not an object, and the next line
  // refuses it.
  OrderedJson v = OrderedJson::parse(text, nullptr, false);
  if (!v.is_object()) return Fail(kUpdateStateNeedsReview);
  Journal j;
  // Starts at 0 rather than the default 1, so a journal with no "schema" member fails the schema
  // check.
  j.Schema = 0;
  for (const auto& [key, value] : v.items()) {
    bool ok = false;
    if (key == "schema") {
      // A huge unsigned value wraps to something other than 1 and is refused below.
      ok = value.is_number_integer();
      if (ok) j.Schema = value.get<int64_t>();
    } else if (key == "id" || key == "phase" || key == "previousVersion") {
      // One branch serves all three string members by binding a reference to the matching field.
      std::string& field = key == "id" ? j.ID : key == "phase" ? j.Phase : j.PreviousVersion;
      ok = value.is_string();
      if (ok) field = value.get<std::string>();
    } else if (key == "manifest") {
      Result<Manifest> m = DecodeManifest(value);
      ok = m.has_value();
      if (ok) j.Manifest = *m;
    } else if (key == "old") {
      ok = decodeDigests(value, j.Old);
    } else if (key == "new") {
      ok = decodeDigests(value, j.New);
    }
    // An unknown key leaves ok false, so any member this loop does not name refuses the whole
    // journal.
    if (!ok) return Fail(kUpdateStateNeedsReview);
  }
  // Members that are absent never reach the loop, so their defaults must fail this check for the
  // journal to be refused.
  if (!journalValid(j)) return Fail(kUpdateStateNeedsReview);
  return j;
}

// Version and Bytes come from the manifest, not from the journal's own fields.
Summary SummaryOf(const Journal& j) {
  return Summary{j.ID, j.Phase, j.Manifest.Version, j.PreviousVersion, j.Manifest.Bytes};
}

// Keys are set in the order the API promises; reordering these lines changes the output.
OrderedJson SummaryJSON(const Summary& s) {
  OrderedJson o = OrderedJson::object();
  o["id"] = s.ID;
  o["phase"] = s.Phase;
  o["version"] = s.Version;
  o["previousVersion"] = s.PreviousVersion;
  o["bytes"] = s.Bytes;
  return o;
}

}  // namespace inkrelay::selfupdate
