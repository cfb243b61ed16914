/*
 * Checks that a journal survives its exact encoding unchanged, that DecodeJournal refuses each
 * single broken rule with kUpdateStateNeedsReview, and that the summary keeps its member order.
 */
#include "selfupdate/journal.h"

#include <gtest/gtest.h>

#include <functional>

#include "selfupdate/update_fixture.h"

namespace inkrelay::selfupdate {
namespace {

// A journal that obeys every rule, built from a signed fixture manifest for version 0.5.0.
Journal sampleJournal() {
  Journal j;
  j.ID = "000102030405060708090a0b0c0d0e0f";
  j.Phase = std::string(kPhaseProbation);
  j.Manifest = fixture::ManifestFor(fixture::TestOnlySigningKey(), fixture::ArmExecutable(60, 'n'),
                                    "0.5.0", 4);
  j.PreviousVersion = "0.4.20";
  j.Old = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
  // New[0] is copied from the manifest so the digest-match rule holds; the other digests are
  // distinct runs of lower-case letters.
  j.New = {j.Manifest.SHA256, std::string(64, 'e'), std::string(64, 'f')};
  return j;
}

TEST(JournalTest, RoundTripsAndRefusesWhatBreaksItsRules) {
  const Journal good = sampleJournal();
  const std::string text = EncodeJournal(good);
  // Pins the full byte layout, with the manifest's own encoding spliced in where it belongs.
  EXPECT_EQ(text,
            "{\"schema\":1,\"id\":\"000102030405060708090a0b0c0d0e0f\",\"phase\":\"probation\","
            "\"manifest\":" +
                EncodeManifest(good.Manifest) + ",\"previousVersion\":\"0.4.20\",\"old\":[\"" +
                good.Old[0] + "\",\"" + good.Old[1] + "\",\"" + good.Old[2] + "\"],\"new\":[\"" +
                good.New[0] + "\",\"" + good.New[1] + "\",\"" + good.New[2] + "\"]}");
  base::Result<Journal> back = DecodeJournal(text);
  ASSERT_TRUE(back) << back.error();
  // Re-encoding the decoded journal must give identical text, so no field is lost, changed or
  // reordered.
  EXPECT_EQ(EncodeJournal(*back), text);

  // Copies the good journal, changes one field and re-encodes it, so each case breaks a single
  // rule.
  auto edited = [&](const std::function<void(Journal&)>& edit) {
    Journal j = good;
    edit(j);
    return EncodeJournal(j);
  };
  // Edits the encoded text directly, for breakages the encoder cannot produce; only the first
  // match is replaced.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Upper-case hexadecimal is accepted in the ID, unlike in the digests.
  EXPECT_TRUE(DecodeJournal(edited([](Journal& j) { j.ID = "000102030405060708090A0B0C0D0E0F"; })));
  // Each case must fail with the same error, so a refusal for the wrong reason would still pass;
  // the names only label failures.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"unknown member", replaced("{\"schema\"", "{\"note\":1,\"schema\"")},
      {"schema 2", edited([](Journal& j) { j.Schema = 2; })},
      {"short id", edited([](Journal& j) { j.ID.pop_back(); })},
      {"id not hexadecimal", edited([](Journal& j) { j.ID[0] = 'g'; })},
      {"unknown phase", edited([](Journal& j) { j.Phase = "installing"; })},
      {"bad previous version", edited([](Journal& j) { j.PreviousVersion = "old"; })},
      {"invalid manifest", edited([](Journal& j) { j.Manifest.Sequence = 0; })},
      {"new executable differs from manifest",
       edited([](Journal& j) { j.New[0] = std::string(64, '0'); })},
      {"upper-case digest", edited([](Journal& j) { j.Old[2] = std::string(64, 'C'); })},
      {"two old digests", replaced(",\"" + std::string(64, 'c') + "\"]", "]")},
      {"unknown manifest member", replaced("\"protocol\"", "\"extra\":1,\"protocol\"")},
      {"not an object", "[]"},
  };
  // SCOPED_TRACE puts the case name into any failure message from this iteration.
  for (const auto& [name, journal] : refused) {
    SCOPED_TRACE(name);
    base::Result<Journal> j = DecodeJournal(journal);
    ASSERT_FALSE(j.has_value());
    EXPECT_TRUE(j.error().Is(kUpdateStateNeedsReview));
  }
}

TEST(JournalTest, SummaryInFieldOrder) {
  EXPECT_EQ(
      SummaryJSON(SummaryOf(sampleJournal())).dump(),
      "{\"id\":\"000102030405060708090a0b0c0d0e0f\",\"phase\":\"probation\",\"version\":\"0.5.0\","
      "\"previousVersion\":\"0.4.20\",\"bytes\":60}");
}

}  // namespace
}  // namespace inkrelay::selfupdate
