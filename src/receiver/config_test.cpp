/*
 * Tests applyDefaults and validateConfig together. The tests check which fields get defaults,
 * which set fields are kept, and that validation reports only the first failing check, in the
 * order the checks run. They also cover directory overlap in absolute, relative and prefix-sharing
 * forms, and the exact shape an HTTPS origin must have. validConfig gives every validation case
 * the same passing baseline, so each case changes only what it tests.
 */
#include "receiver/config.h"

#include <gtest/gtest.h>

#include "build_config.h"

namespace inkrelay::receiver {
namespace {

using std::chrono::nanoseconds;

// Sets the four required paths and applies defaults; the pairing image file is then derived from
// the status file's directory, so every required field is filled.
Config validConfig() {
  Config c;
  c.LibraryDirectory = "/tmp/inkrelay-config-test/library";
  c.SessionFile = "/tmp/inkrelay-config-test/run/session.json";
  c.StatusFile = "/tmp/inkrelay-config-test/run/status.env";
  c.UploadDirectory = "/tmp/inkrelay-config-test/staging";
  applyDefaults(c);
  return c;
}

TEST(ApplyDefaultsTest, FillsEveryZeroField) {
  Config c;
  c.StatusFile = "/run/inkrelay/status.env";
  applyDefaults(c);
  EXPECT_EQ(c.CompletionGrace, std::chrono::seconds(5));
  EXPECT_EQ(c.SessionTTL, std::chrono::hours(1));
  EXPECT_EQ(c.UploadIdleTimeout, std::chrono::seconds(75));
  EXPECT_EQ(c.ListenAddress, "0.0.0.0:8181");
  EXPECT_EQ(c.MaxBytes, 524288000);
  EXPECT_EQ(c.MinFreeBytes, 67108864u);
  // The status file's directory plus pairing.png.
  EXPECT_EQ(c.PairingImageFile, "/run/inkrelay/pairing.png");
  EXPECT_EQ(c.PublicOrigin, std::string("https://") + buildconfig::kPublicHost);
  EXPECT_EQ(c.PublicURL, c.PublicOrigin + "/");
  EXPECT_EQ(c.Device.Model, "Unknown Kobo");
  EXPECT_EQ(c.Device.Name, "Unknown Kobo");
  // A default logger must exist, so the server can log without checking for null.
  ASSERT_NE(c.Logger, nullptr);
  c.Logger->Print("dropped");  // Must not crash or write anywhere.
}

TEST(ApplyDefaultsTest, KeepsSetFields) {
  Config c;
  c.Device = {"", "Kobo Libra 2", ""};
  c.PublicOrigin = "https://books.example";
  c.PairingImageFile = "/x/qr.png";
  c.StatusFile = "/run/status.env";
  c.SessionTTL = std::chrono::minutes(10);
  applyDefaults(c);
  EXPECT_EQ(c.Device.Name, "Kobo Libra 2");  // the model, after the model's own default
  // The URL is built from the origin that was set, not from the build-time default.
  EXPECT_EQ(c.PublicURL, "https://books.example/");
  EXPECT_EQ(c.PairingImageFile, "/x/qr.png");
  EXPECT_EQ(c.SessionTTL, std::chrono::minutes(10));

  // Without a status file there is nothing to derive the pairing image from, so it stays empty.
  Config noStatus;
  applyDefaults(noStatus);
  EXPECT_EQ(noStatus.PairingImageFile, "");
}

TEST(ValidateConfigTest, AcceptsAValidConfiguration) {
  // A default-constructed Error converts to false, meaning no problem was found.
  EXPECT_FALSE(validateConfig(validConfig()));
}

TEST(ValidateConfigTest, RefusesWithTheFirstProblem) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;
  };
  // Each case changes a fresh valid configuration, and the text of the first error must match.
  const Case cases[] = {
      {"negative max bytes", [](Config& c) { c.MaxBytes = -1; }, "max bytes must be positive"},
      {"negative grace", [](Config& c) { c.CompletionGrace = nanoseconds(-1); },
       "completion grace must be positive"},
      {"negative ttl", [](Config& c) { c.SessionTTL = nanoseconds(-1); },
       "session TTL must be positive"},
      {"negative idle timeout", [](Config& c) { c.UploadIdleTimeout = nanoseconds(-5); },
       "upload idle timeout must be positive"},
      {"order",
       [](Config& c) {
         // Both values are invalid; MaxBytes is checked first, so its message is the one returned.
         c.MaxBytes = -1;
         c.SessionTTL = nanoseconds(-1);
       },
       "max bytes must be positive"},
      {"library", [](Config& c) { c.LibraryDirectory.clear(); }, "library dir is required"},
      {"pairing image", [](Config& c) { c.PairingImageFile.clear(); },
       "pairing image file is required"},
      {"session", [](Config& c) { c.SessionFile.clear(); }, "session file is required"},
      {"status", [](Config& c) { c.StatusFile.clear(); }, "status file is required"},
      {"upload", [](Config& c) { c.UploadDirectory.clear(); }, "upload dir is required"},
      {"equal dirs", [](Config& c) { c.LibraryDirectory = c.UploadDirectory + "/"; },
       "upload and library directories must not overlap"},
      {"library inside upload",
       [](Config& c) { c.LibraryDirectory = c.UploadDirectory + "/books"; },
       "upload and library directories must not overlap"},
      {"upload inside library",
       [](Config& c) { c.UploadDirectory = c.LibraryDirectory + "/./.staging"; },
       "upload and library directories must not overlap"},
      {"relative equal",
       [](Config& c) {
         // Both are relative and resolve against the working directory, so they name the same
         // directory.
         c.UploadDirectory = "data";
         c.LibraryDirectory = "./data/../data";
       },
       "upload and library directories must not overlap"},
      {"trailing slash origin", [](Config& c) { c.PublicOrigin = "https://books.example/"; },
       "public origin must be an HTTPS origin: \"https://books.example/\""},
      {"http origin", [](Config& c) { c.PublicOrigin = "http://books.example"; },
       "public origin must be an HTTPS origin: \"http://books.example\""},
      {"no host", [](Config& c) { c.PublicOrigin = "https://"; },
       "public origin must be an HTTPS origin: \"https://\""},
      {"not a URL", [](Config& c) { c.PublicOrigin = "https://bad host"; },
       "public origin must be an HTTPS origin: \"https://bad host\""},
  };
  // A fresh configuration for each case keeps one case's change from leaking into the next.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = validConfig();
    tc.change(c);
    EXPECT_EQ(validateConfig(c).text(), tc.want);
  }
}

// The two paths share a string prefix but are sibling directories, so the overlap check must not
// be a plain prefix test.
TEST(ValidateConfigTest, SiblingsSharingAPrefixDoNotOverlap) {
  Config c = validConfig();
  c.UploadDirectory = "/data/books";
  c.LibraryDirectory = "/data/books-library";
  EXPECT_FALSE(validateConfig(c));
}

}  // namespace
}  // namespace inkrelay::receiver
