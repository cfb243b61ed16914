// Runs the real executable as the launcher would and checks what a person sees:
// standard output, standard error and the exit status.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/launcher.h"
#include "testsupport/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using inkrelay::testsupport::Outcome;

// Runs the program with the arguments until it exits and returns its standard output, standard
// error and exit status as one Outcome.
Outcome run(const std::string& program, const std::vector<std::string>& args) {
  return inkrelay::testsupport::RunToEnd(program, args);
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string, since
// the stream yields no characters.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own temporary directory; dir_ is declared after tmp_ because members are
// initialised in declaration order, so the directory exists before its path is taken.
class CliTest : public ::testing::Test {
 protected:
  // Writes the text to a file named version in the test directory and returns its path; each call
  // overwrites the previous content.
  std::string versionFile(const std::string& content) {
    std::string path = dir_ + "/version";
    std::ofstream(path) << content;
    return path;
  }
  inkrelay::testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// -version is handled before -device-info even though both are given: it prints only the version
// and exits 0.
TEST_F(CliTest, VersionWinsOverLaterModes) {
  Outcome o = run(INKRELAYD, {"-version", "-device-info"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "0.1.0-dev\n");
  EXPECT_EQ(o.err, "");
}

// Help goes to standard error with status 0, while every parse error exits 2, printing its own
// error line and then the usage text.
TEST_F(CliTest, HelpAndParseErrors) {
  Outcome help = run(INKRELAYD, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_THAT(help.err, StartsWith("Usage of " + std::string(INKRELAYD) +
                                   ":\n  -self-update-bootstrap string\n"));
  EXPECT_THAT(help.err, HasSubstr("  -ttl duration\n    \tsession lifetime (default 1h0m0s)\n"));

  struct Case {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope\n"},
      {{"-max-bytes", "many"}, "invalid value \"many\" for flag -max-bytes: parse error\n"},
      {{"-ttl=forever"}, "invalid value \"forever\" for flag -ttl: parse error\n"},
      {{"-listen"}, "flag needs an argument: -listen\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Outcome o = run(INKRELAYD, c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, StartsWith(c.first + "Usage of "));
  }
}

// A known model with supported firmware prints its JSON and exits 0, firmware 5.0.1 exits 2,
// product code 999 exits 3, and a missing version file exits 1 with a message on standard error.
TEST_F(CliTest, DeviceInformationStatuses) {
  struct Case {
    std::string version;
    int status;
    std::string out;
  } cases[] = {
      {"N000000000000,4.0.0,4.38.23457,4.38.23457,4.38.23457,00000000-0000-0000-0000-000000000388\n", 0,
       "{\"model\":\"Kobo Libra 2\",\"productCode\":\"388\",\"firmware\":\"4.38.23457\","
       "\"knownModel\":true,\"menuFirmwareOK\":true}\n"},
      {"N000000000000,4.0.0,5.0.1,5.0.1,5.0.1,00000000-0000-0000-0000-000000000388\n", 2, ""},
      {"N000000000000,4.0.0,4.38.1,4.38.1,4.38.1,00000000-0000-0000-0000-000000000999\n", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Outcome o = run(INKRELAYD, {"-device-info", "-device-version-file", versionFile(c.version)});
    EXPECT_EQ(o.status, c.status);
    // The failing cases give no expected output, so for them only the status and the empty
    // standard error are checked.
    if (!c.out.empty()) {
      EXPECT_EQ(o.out, c.out);
    }
    EXPECT_EQ(o.err, "");
  }
  Outcome missing = run(INKRELAYD, {"-device-info", "-device-version-file", dir_ + "/none"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "无法识别 Kobo 机型与固件。\n");
}

// The release binary reports its compiled version, while the binary built with a bad sequence
// fails with status 1 in every mode tried, even -h.
TEST_F(CliTest, CompiledIdentityGovernsEveryMode) {
  Outcome good = run(INKRELAYD_RELEASED, {"-version"});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out, "0.4.21\n");

  for (const auto& args : {std::vector<std::string>{"-version"}, std::vector<std::string>{"-h"}}) {
    Outcome bad = run(INKRELAYD_BAD_SEQUENCE, args);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "invalid compiled receiver release sequence\n");
  }
}

// -qr-text renders the code as block characters on standard output; text needing more characters
// than the menu limit fails with status 1.
TEST_F(CliTest, TextQRCodeAndLeaseActionModes) {
  Outcome qr = run(INKRELAYD, {"-qr-text", "https://quillpost.example/"});
  EXPECT_EQ(qr.status, 0);
  EXPECT_THAT(qr.out, StartsWith("\u2588\u2580\u2580\u2580\u2580\u2580\u2588"));

  Outcome tooLong = run(INKRELAYD, {"-qr-text", "https://quillpost.example/" + std::string(40, 'a')});
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_EQ(tooLong.out, "");
  // Standard error must be exactly one log line: a date-time prefix, the failing operation and the
  // character count against the limit of 500.
  EXPECT_TRUE(std::regex_match(
      tooLong.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d render text QR code: )"
                              R"(text QR code needs \d+ characters; NickelMenu limit is 500\n)")))
      << tooLong.err;

  // An unknown lease action exits 2 with the lease failure prefix on standard error.
  Outcome lease = run(INKRELAYD, {"-force-wifi-lease-action", "bogus", "-force-wifi-config-file",
                                  dir_ + "/conf", "-force-wifi-lease-file", dir_ + "/lease.json"});
  EXPECT_EQ(lease.status, 2);
  EXPECT_THAT(lease.err, StartsWith("ForceWifi 租约操作失败："));
}

// The lease's normal course, step by step as the menu entries run it, with the
// launcher's switching of the setting in between: an owner without the
// setting gets the file back byte for byte.
TEST_F(CliTest, LeaseActionsInTheMenusOrder) {
  const std::string conf = dir_ + "/Kobo eReader.conf";
  const std::string marker = dir_ + "/run/forcewifi-lease.json";
  const std::string owners = "[General]\nfoo=1\n";
  auto setConf = [&](const std::string& text) { std::ofstream(conf, std::ios::binary) << text; };
  setConf(owners);
  struct Step {
    std::string action;
    std::string switchTo;  // the launcher's file before the step; empty: unchanged
    int status;
    std::string out;
    std::string errHas;
  };
  // Trace: prepare records the original as absent; mark-active fails until the setting reads true;
  // a second prepare is refused while the lease is live; finalize fails while the setting is true,
  // succeeds once it is false, and then fails because the marker is gone.
  const Step steps[] = {
      {"prepare", "", 0, "ForceWifi 租约已准备；原始状态：absent。\n", ""},
      {"mark-active", "", 2, "", "activation requires true, found absent"},
      {"mark-active", owners + "[DeveloperSettings]\nForceWifiOn=true\n", 0,
       "本次 Wi-Fi 保活已经生效。\n", ""},
      {"prepare", "", 2, "", "上一次会话仍保留 Wi-Fi 保活；请先完成传书并导入"},
      {"begin-finish", "", 0, "", ""},
      {"original-is-false", "", 0, "", ""},
      {"original-is-true", "", 1, "", ""},
      {"finalize", "", 2, "", "restore requires logical false, found true"},
      {"finalize", owners + "[DeveloperSettings]\nForceWifiOn=false\n", 0,
       "本次 Wi-Fi 保活基线已经恢复。\n", ""},
      {"finalize", "", 2, "", "force wifi lease marker not found"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action + (step.switchTo.empty() ? "" : " after switching"));
    // The launcher's switch is imitated by rewriting the config file before the step runs.
    if (!step.switchTo.empty()) setConf(step.switchTo);
    Outcome o = run(INKRELAYD, {"-force-wifi-lease-action", step.action, "-force-wifi-config-file",
                                conf, "-force-wifi-lease-file", marker});
    EXPECT_EQ(o.status, step.status) << o.err;
    EXPECT_EQ(o.out, step.out);
    if (step.errHas.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_THAT(o.err, StartsWith("ForceWifi 租约操作失败："));
      EXPECT_THAT(o.err, HasSubstr(step.errHas));
    }
  }
  // After the whole course the owner's file is back byte for byte and no marker file remains.
  EXPECT_EQ(slurp(conf), owners);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
