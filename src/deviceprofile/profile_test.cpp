/*
 * Tests the version-file parser and reader against built text and temporary files. The parser
 * tests cover the product-code table, the menu firmware rule, malformed input and the size limit.
 * The reader tests swap in file systems that shorten or fail reads. The last test pins the exact
 * JSON and the exit status for each pairing of firmware and model outcomes.
 */
#include "deviceprofile/profile.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace inkrelay::deviceprofile {
namespace {

// A version file as the e-reader writes it: serial, two other versions, the
// firmware, more versions, then the hardware identifier.
std::string versionText(std::string_view firmware, std::string_view hardwareId) {
  // The result has six fields: serial, a version, the firmware third, two more versions, and the
  // hardware identifier last. With firmware 4.38.21908 and code 388 it is 83 bytes.
  return "N418140012345,4.1.15," + std::string(firmware) + ",4.1.15,4.1.15," +
         std::string(hardwareId) + "\n";
}

// Nine zeros plus the three-digit code fill the 12-character last group, whose final three
// characters are read as the product code.
std::string hardwareId(std::string_view code) {
  return "00000000-0000-0000-0000-000000000" + std::string(code);
}

// Every code in the built-in table must map to its name and set KnownModel.
TEST(ProfileParseTest, NamesEveryProductCode) {
  struct Case {
    std::string code;
    std::string model;
  };
  const Case known[] = {
      {"300", "Kobo Touch A"},
      {"310", "Kobo Touch B"},
      {"320", "Kobo Touch C"},
      {"330", "Kobo Glo"},
      {"340", "Kobo Mini"},
      {"350", "Kobo Aura HD"},
      {"360", "Kobo Aura"},
      {"370", "Kobo Aura H2O"},
      {"371", "Kobo Glo HD"},
      {"372", "Kobo Touch 2"},
      {"373", "Kobo Aura ONE"},
      {"374", "Kobo Aura H2O Edition 2"},
      {"375", "Kobo Aura Edition 2"},
      {"376", "Kobo Clara HD"},
      {"377", "Kobo Forma"},
      {"378", "Kobo Aura H2O Edition 2 Rev 2"},
      {"379", "Kobo Aura Edition 2 Rev 2"},
      {"380", "Kobo Forma 32GB"},
      {"381", "Kobo Aura ONE Limited Edition"},
      {"382", "Kobo Nia"},
      {"383", "Kobo Sage"},
      {"384", "Kobo Libra H2O"},
      {"386", "Kobo Clara 2E"},
      {"387", "Kobo Elipsa"},
      {"388", "Kobo Libra 2"},
      {"389", "Kobo Elipsa 2E"},
      {"390", "Kobo Libra Colour"},
      {"391", "Kobo Clara BW"},
      {"393", "Kobo Clara Colour"},
      {"395", "Kobo Clara BW"},
  };
  for (const auto& c : known) {
    SCOPED_TRACE(c.code);
    auto p = Parse(versionText("4.38.21908", hardwareId(c.code)));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->Model, c.model);
    EXPECT_EQ(p->ProductCode, c.code);
    EXPECT_TRUE(p->KnownModel);
  }
  // Gaps inside the table's range (385, 392, 394) and codes outside it must still parse, with the
  // generic "Kobo (<code>)" name and KnownModel false.
  for (std::string code : {"385", "392", "394", "000", "299", "396", "999"}) {
    SCOPED_TRACE(code);
    auto p = Parse(versionText("4.38.21908", hardwareId(code)));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->Model, "Kobo (" + code + ")");
    EXPECT_EQ(p->ProductCode, code);
    EXPECT_FALSE(p->KnownModel);
  }
}

// Each case is parsed with known code 388, so only the firmware decides MenuFirmwareOK.
TEST(ProfileParseTest, MenuFirmwareRule) {
  struct Case {
    std::string firmware;
    bool ok;
  };
  // Leading zeros are stripped from the minor only, so "4.06.1" passes while "04.6.1" and "14.6.1"
  // fail the exact "4" major. The 23-digit minor passes without numeric conversion.
  const Case cases[] = {
      {"4.38.21908", true},
      {"4.6.9000", true},
      {"4.06.1", true},
      {"4.10.0", true},
      {"4.99999999999999999999999.0", true},
      {"4.5.12345", false},
      {"4.0.0", false},
      {"5.0.1", false},
      {"14.6.1", false},
      {"04.6.1", false},
      {"3.19.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firmware);
    auto p = Parse(versionText(c.firmware, hardwareId("388")));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->Firmware, c.firmware);
    EXPECT_EQ(p->MenuFirmwareOK, c.ok);
  }
}

// The first eight cases fail the format check: fewer than three fields, or a third field that is
// not exactly three digit runs. The rest fail in productCodeOf.
TEST(ProfileParseTest, RefusesMalformedFiles) {
  const std::string id = hardwareId("388");
  struct Case {
    std::string text;
    std::string error;
  };
  // Among the product-code failures: a last field that is the firmware itself, a non-digit in the
  // code, last groups of 13 or 11 characters, a non-hex 'g', an inner space, an empty last field
  // after a trailing comma, and groups sized 8-4-4-8-8.
  const Case cases[] = {
      {"", "unrecognized Kobo version format"},
      {"N418140012345,4.1.15", "unrecognized Kobo version format"},
      {"N4,4.1.15, 4.38.21908," + id, "unrecognized Kobo version format"},
      {"N4,4.1.15,4.38.21908 ," + id, "unrecognized Kobo version format"},
      {"N4,4.1.15,4.38," + id, "unrecognized Kobo version format"},
      {"N4,4.1.15,4..1," + id, "unrecognized Kobo version format"},
      {"N4,4.1.15,4.38.1a," + id, "unrecognized Kobo version format"},
      {"N4,4.1.15,4.38.1.2," + id, "unrecognized Kobo version format"},
      {"N4,4.1.15,4.38.21908", "unrecognized Kobo product code"},
      {"N4,4.1.15,4.38.21908,00000000-0000-0000-0000-00000000038a",
       "unrecognized Kobo product code"},
      {"N4,4.1.15,4.38.21908,00000000-0000-0000-0000-0000000000388",
       "unrecognized Kobo product code"},
      {"N4,4.1.15,4.38.21908,00000000-0000-0000-0000-00000000388",
       "unrecognized Kobo product code"},
      {"N4,4.1.15,4.38.21908,0000000g-0000-0000-0000-000000000388",
       "unrecognized Kobo product code"},
      {"N4,4.1.15,4.38.21908,00000000-0000-0000-0000-000000000388 x",
       "unrecognized Kobo product code"},
      {"N4,4.1.15,4.38.21908,00000000-0000-0000-0000-000000000388,",
       "unrecognized Kobo product code"},
      {"N4,4.1.15,4.38.21908,00000000-0000-0000-00000000-00000388",
       "unrecognized Kobo product code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Parse(c.text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.error);
  }
}

// Only the third and last fields count. Surrounding blanks and CRLF are trimmed, hex case is free,
// and the other fields may be anything or empty.
TEST(ProfileParseTest, ReadsOnlyFirmwareAndHardwareIdentifier) {
  const Profile want{"Kobo Libra 2", "388", "4.38.21908", true, true};
  const std::string variants[] = {
      "N418140012345,4.1.15,4.38.21908,4.1.15,4.1.15,00000000-0000-0000-0000-000000000388",
      "\t N999999999999,x,4.38.21908,,,,aBcDeF01-2345-6789-abcd-eF0123456388\r\n\n",
      "anything at all,,4.38.21908,00000000-0000-0000-0000-000000000388",
      ",,4.38.21908,00000000-0000-0000-0000-000000000388\n",
  };
  for (const auto& text : variants) {
    SCOPED_TRACE(text);
    auto p = Parse(text);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, want);
    // The first variant's serial begins with N4, so this checks that the serial never reaches the
    // JSON.
    EXPECT_EQ(ProfileJSON(*p).find("N4"), std::string::npos);
  }
}

// The size check comes before trimming, so a trailing space that trimming would remove still tips
// a 4096-byte input over the limit.
TEST(ProfileParseTest, SizeLimit) {
  std::string text = versionText("4.38.21908", hardwareId("388"));
  // 4013 'x' characters go into the first field, which the parser ignores.
  std::string padded = std::string(kMaxVersionFileBytes - text.size(), 'x') + text;
  ASSERT_EQ(padded.size(), 4096u);
  EXPECT_TRUE(Parse(padded));
  auto big = Parse(padded + " ");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "version file too large");
}

// Fixture holding a temporary directory in which each test writes its version files.
class ProfileReadTest : public ::testing::Test {
 protected:

  // Writes the bytes in binary mode and returns the full path for Read.
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // tmp_ is declared before dir_, so it is constructed first and dir_ can take its path.
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// Hands out at most three bytes per read, as a slow or interrupted read would.
class TrickleFileSystem : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // The 83-byte file arrives in 28 reads of at most three bytes, then a zero read ends Read's
  // loop.
  base::Result<size_t> Read(int fd, std::span<uint8_t> out) override {
    return inner_.Read(fd, out.first(std::min<size_t>(out.size(), 3)));
  }
};

class FailingReadFileSystem : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Open is not overridden here, so the file opens and then every read fails with EIO.
  base::Result<size_t> Read(int, std::span<uint8_t>) override {
    return base::Fail(base::ErrnoError("read", "version", EIO));
  }
};

TEST_F(ProfileReadTest, ReadsThroughShortReads) {
  platform::LinuxFileSystem real;
  TrickleFileSystem fs(real);
  auto p = Read(fs, write("version", versionText("4.38.21908", hardwareId("388"))));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(
      ProfileJSON(*p),
      R"({"model":"Kobo Libra 2","productCode":"388","firmware":"4.38.21908","knownModel":true,)"
      R"("menuFirmwareOK":true})");
}

// The open error carries the full path and matches kNotExist. The read error's text passes through
// unchanged.
TEST_F(ProfileReadTest, ReturnsFileErrorsAsTheyAre) {
  platform::LinuxFileSystem real;
  auto missing = Read(real, dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotExist));
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/missing: no such file or directory");

  FailingReadFileSystem failing(real);
  auto unread = Read(failing, write("version", versionText("4.38.21908", hardwareId("388"))));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), "read version: input/output error");
}

TEST_F(ProfileReadTest, OversizedFileIsTooLarge) {
  platform::LinuxFileSystem real;
  // A 1 MiB file is refused after Read takes 4097 bytes, without reading the rest.
  auto p = Read(
      real, write("version", std::string(1 << 20, 'x') + versionText("4.38.21908", hardwareId("388"))));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "version file too large");
}

TEST(ProfileDeviceInfoTest, JSONAndExitStatus) {
  struct Case {
    std::string firmware;
    std::string code;
    std::string json;
    int status;
  };
  // The firmware rule is checked before the model, so 4.5.1 with unknown code 385 yields 2, not 3.
  const Case cases[] = {
      {"4.38.21908", "388",
       R"j({"model":"Kobo Libra 2","productCode":"388","firmware":"4.38.21908","knownModel":true,"menuFirmwareOK":true})j",
       0},
      {"5.0.1", "388",
       R"j({"model":"Kobo Libra 2","productCode":"388","firmware":"5.0.1","knownModel":true,"menuFirmwareOK":false})j",
       2},
      {"4.38.1", "385",
       R"j({"model":"Kobo (385)","productCode":"385","firmware":"4.38.1","knownModel":false,"menuFirmwareOK":true})j",
       3},
      {"4.5.1", "385",
       R"j({"model":"Kobo (385)","productCode":"385","firmware":"4.5.1","knownModel":false,"menuFirmwareOK":false})j",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firmware + " " + c.code);
    auto p = Parse(versionText(c.firmware, hardwareId(c.code)));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(ProfileJSON(*p), c.json);
    EXPECT_EQ(DeviceInfoExitStatus(*p), c.status);
  }
}

}  // namespace
}  // namespace inkrelay::deviceprofile
