/*
 * Tests the signing key and the update_package command-line tool. The first test checks the pure
 * Ed25519 output against a fixed seed, public key and signature. ToolTest runs the built tool in a
 * child process inside a temporary directory and captures its exit status, stdout and stderr. One
 * test takes a key through keygen, identity and build, then checks that the receiver's Verify and
 * the tool's verify accept the package above the floor and reject it at an equal floor. The other
 * checks that bad payloads or mismatched flags are refused with no output file left behind, and
 * that bad usage exits with 2.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "selfupdate/bundle.h"
#include "selfupdate/update_fixture.h"
#include "update_package/package_writer.h"

namespace inkrelay::updatepackage {
namespace {

using selfupdate::fixture::Exists;
using selfupdate::fixture::ReadFile;
using selfupdate::fixture::WriteFile;

TEST(SigningKeyTest, PureEd25519AsRFC8032) {
  // RFC 8032, section 7.1, test 1: the empty message.
  auto key = SigningKey::FromSeed(
      *ParseHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  // ASSERT stops the test before the failed key would be dereferenced.
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(selfupdate::LowerHex(key->PublicKey()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(selfupdate::LowerHex(key->Sign("").value()),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

class ToolTest : public ::testing::Test {
 protected:
  // args is taken by value so the tool path can be prepended and a.data() can supply the mutable
  // char pointers that execv needs.
  Outcome tool(std::vector<std::string> args) {
    args.insert(args.begin(), UPDATE_PACKAGE_TOOL);
    const std::string outPath = dir_.path() + "/stdout", errPath = dir_.path() + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
      // In the child, each freshly opened file becomes stdout or stderr; every call truncates both
      // files before the parent reads them back.
      dup2(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails; _exit leaves the child without running the inherited
      // process's exit handlers.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports -1, the same as Outcome's default.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(outPath), ReadFile(errPath)};
  }
  std::string path(std::string_view name) const { return dir_.path() + "/" + std::string(name); }

  selfupdate::fixture::TempDir dir_;
};

TEST_F(ToolTest, KeysIdentityAndPackagesThatTheReceiverAccepts) {
  Outcome made = tool({"keygen", "-private", path("signing.pem")});
  ASSERT_EQ(made.status, 0) << made.err;
  // keygen prints the 64 hex digits of the public key; the next check makes sure a newline is the
  // only other output.
  const std::string publicHex = made.out.substr(0, 64);
  EXPECT_EQ(made.out, publicHex + "\n");
  EXPECT_EQ(tool({"public", "-private", path("signing.pem")}).out, made.out);
  // An existing key is never overwritten.
  const std::string pem = ReadFile(path("signing.pem"));
  // The second keygen must exit with 1 and leave the PEM byte-for-byte unchanged.
  EXPECT_EQ(tool({"keygen", "-private", path("signing.pem")}).status, 1);
  EXPECT_EQ(ReadFile(path("signing.pem")), pem);

  const std::vector<uint8_t> publicKey = *ParseHex(publicHex);
  EXPECT_EQ(tool({"keyid", "-public", publicHex}).out, selfupdate::KeyID(publicKey) + "\n");
  EXPECT_EQ(
      tool({"identity", "-version", "0.5.0", "-sequence", "4", "-private", path("signing.pem")})
          .out,
      "ZRQ_RECEIVER_RELEASE_V1|0.5.0|4|" + publicHex + "|ZRQEND\n");
  // "0.5" is not accepted as a version, so the tool exits with 1.
  EXPECT_EQ(tool({"identity", "-version", "0.5", "-sequence", "4", "-public", publicHex}).status,
            1);

  // A build of 0.5.0 that trusts this key, as the identity line configures it.
  std::string payload = selfupdate::fixture::ArmExecutable(200000, 'x');
  const std::string identity = "ZRQ_RECEIVER_RELEASE_V1|0.5.0|4|" + publicHex + "|ZRQEND";
  // Overwriting bytes at offset 100000 keeps the file at 200000 bytes; build is given no -version
  // or -sequence, so the expected output's 0.5.0 and 4 come from this embedded line.
  payload.replace(100000, identity.size(), identity);
  WriteFile(path("inkrelayd"), payload);
  Outcome built = tool({"build", "-private", path("signing.pem"), "-payload", path("inkrelayd"),
                        "-out", path("update.zrq")});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "wrote " + path("update.zrq") + " version=0.5.0 sequence=4 bytes=200000 sha256=" +
                           selfupdate::digest(payload) + "\n");

  // The receiver's own verifier takes it.
  const std::string package = ReadFile(path("update.zrq"));
  selfupdate::StringReader reader(package);
  struct Sink : selfupdate::Writer {
    base::Error Write(std::span<const uint8_t> d) override {
      got.append(reinterpret_cast<const char*>(d.data()), d.size());
      return {};
    }
    std::string got;
  } sink;
  // A floor of 3 is below sequence 4, so Verify must accept the package and copy the payload to
  // the sink unchanged.
  selfupdate::VerifyResult verified = selfupdate::Verify(
      reader, sink, {{selfupdate::KeyID(publicKey), publicKey}}, 3, selfupdate::kUpdateBootstrap);
  ASSERT_FALSE(verified.error) << verified.error;
  EXPECT_EQ(sink.got, payload);
  EXPECT_EQ(verified.manifest.Version, "0.5.0");
  EXPECT_EQ(verified.manifest.Sequence, 4u);

  Outcome checked =
      tool({"verify", "-public", publicHex, "-package", path("update.zrq"), "-floor", "3"});
  EXPECT_EQ(checked.out, "ok version=0.5.0 sequence=4 bytes=200000 sha256=" +
                             selfupdate::digest(payload) + "\n");
  Outcome stale =
      tool({"verify", "-public", publicHex, "-package", path("update.zrq"), "-floor", "4"});
  // A floor equal to the package's sequence counts as not newer.
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.err, "update_package: verify: update_not_newer\n");
}

TEST_F(ToolTest, RefusesPayloadsNoReceiverWouldTake) {
  ASSERT_EQ(tool({"keygen", "-private", path("signing.pem")}).status, 0);
  WriteFile(path("script"),
            "#!/bin/sh\necho this is no ARM executable, but it is long enough to pass\n");
  Outcome refused = tool({"build", "-private", path("signing.pem"), "-payload", path("script"),
                          "-version", "0.5.0", "-sequence", "4", "-out", path("update.zrq")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "update_package: build: payload is not a 32-bit ARM EABI5 executable\n");
  EXPECT_FALSE(Exists(path("update.zrq")));

  // Payloads whose release identity would make the receiver roll them back.
  const std::string otherKey = std::string(64, 'a');
  struct Case {
    std::string identity;
    std::vector<std::string> flags;
    std::string err;
  };
  const std::string publicHex = tool({"public", "-private", path("signing.pem")}).out.substr(0, 64);
  const Case cases[] = {
      {"", {}, "payload carries no release identity: build it with INKRELAY_RELEASE_IDENTITY from the identity command"},
      {"ZRQ_RECEIVER_RELEASE_V1|0.5.0|4|" + otherKey + "|ZRQEND", {},
       "payload trusts another signing key: it could never verify its own next update"},
      {"ZRQ_RECEIVER_RELEASE_V1|0.5.0|4|" + publicHex + "|ZRQEND", {"-version", "0.5.1"},
       "-version or -sequence differs from the payload's release identity 0.5.0 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::string payload = selfupdate::fixture::ArmExecutable(4096, 'x');
    // The replacement is as long as the text it covers, so the payload stays 4096 bytes.
    payload.replace(1000, c.identity.size(), c.identity);
    WriteFile(path("inkrelayd"), payload);
    std::vector<std::string> args = {"build", "-private", path("signing.pem"), "-payload",
                                     path("inkrelayd"), "-out", path("update.zrq")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome out = tool(args);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "update_package: build: " + c.err + "\n");
    EXPECT_FALSE(Exists(path("update.zrq")));
  }
  // Usage errors exit with 2, unlike the 1 returned for refused inputs.
  EXPECT_EQ(tool({"build", "-nonsense"}).status, 2);
  EXPECT_EQ(tool({"frobnicate"}).status, 2);
}

}  // namespace
}  // namespace inkrelay::updatepackage
