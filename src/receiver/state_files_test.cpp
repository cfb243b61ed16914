/*
 * Pins the exact status file text and line order for a fresh session, and the lines that differ
 * for a busy one. It also checks that both state writers leave owner-only files with no temporary
 * file behind. Finally, a failed rename must yield an error carrying the writer's prefix and leave
 * the directory empty.
 */
#include "receiver/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "control/session_fixture.h"
#include "testsupport/fault_filesystem.h"
#include "platform/filesystem.h"
#include "platform/random.h"
#include "receiver/test_support.h"
#include "testsupport/fakes.h"

namespace inkrelay::receiver {
namespace {

using namespace std::chrono;
using base::Error;
using testing::ReadFile;
using testing::TempDir;

using control::testing::busySession;
using control::testing::freshSession;

TEST(StatusFileTest, HasSixteenLinesInOrder) {
  // The full expected text fixes all sixteen keys in order; the page URL is the local URL with the
  // ticket added as a query parameter.
  EXPECT_EQ(
      statusFileText(freshSession(), "/staging/AAECAwQFBgcICQoL", "/books", "/run/pairing.png"),
      "STATE=ready\n"
      "KEEP_RECEIVING=false\n"
      "PUBLISHED_COUNT=0\n"
      "PENDING_COUNT=0\n"
      "DEVICE_ID=device-0123456789ab\n"
      "DEVICE_MODEL=Kobo Libra 2\n"
      "LOCAL_URL=http://192.168.0.9:8181\n"
      "LOCAL_PAGE_URL=http://192.168.0.9:8181/?ticket=AAECAwQFBgcICQoL\n"
      "PUBLIC_URL=https://books.example/"
      "#localUrl=http%3A%2F%2F192.168.0.9%3A8181&ticket=AAECAwQFBgcICQoL\n"
      "PAIRING_IMAGE_FILE=/run/pairing.png\n"
      "TICKET=AAECAwQFBgcICQoL\n"
      "EXPIRES_AT=2026-01-01T01:00:00Z\n"
      "EXPIRES_AT_UNIX=1767229200\n"
      "ACTIVE_OPERATION=false\n"
      "UPLOAD_DIR=/staging/AAECAwQFBgcICQoL\n"
      "LIBRARY_DIR=/books\n");

  // Only the lines that differ from the fresh session are checked. The library path containing a
  // space is written as is, without quoting.
  std::string busy = statusFileText(busySession(), "/s/t", "/my books", "/p.png");
  for (const char* line :
       {"STATE=receiving\nKEEP_RECEIVING=true\nPUBLISHED_COUNT=3\nPENDING_COUNT=12\n",
        "DEVICE_MODEL=Kobo Clara HD\n", "EXPIRES_AT=2026-01-01T01:00:00Z\n",
        "EXPIRES_AT_UNIX=1767229200\nACTIVE_OPERATION=true\n", "LIBRARY_DIR=/my books\n"}) {
    EXPECT_NE(busy.find(line), std::string::npos) << line;
  }
}

TEST(StateFileWritersTest, WritePrivateFilesAtomically) {
  TempDir dir;
  platform::LinuxFileSystem fs;
  testsupport::FakeRandom random;
  Session s = freshSession();
  ASSERT_FALSE(writeSessionFile(fs, random, dir / "session.json", s));
  ASSERT_FALSE(writeStatusFile(fs, random, dir / "status.env", s, "/st", "/lib", "/p.png"));
  EXPECT_EQ(ReadFile(dir / "session.json"), sessionFileText(s));
  EXPECT_EQ(ReadFile(dir / "status.env"), statusFileText(s, "/st", "/lib", "/p.png"));
  // Masked to its permission bits, each file's mode must be exactly 0600.
  for (const char* name : {"session.json", "status.env"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  auto names = fs.ReadDir(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u) << "no temporary file may remain";
}

TEST(StateFileWritersTest, WrapTheirFailures) {
  TempDir dir;
  platform::LinuxFileSystem real;
  testsupport::FakeRandom random;
  struct Case {
    const char* prefix;
    std::function<Error(platform::FileSystem&)> write;
  };
  const Case cases[] = {
      {"write session file: ",
       [&](platform::FileSystem& fs) {
         return writeSessionFile(fs, random, dir / "session.json", freshSession());
       }},
      {"write status file: ",
       [&](platform::FileSystem& fs) {
         return writeStatusFile(fs, random, dir / "status.env", freshSession(), "/s", "/l", "/p");
       }},
  };
  // Each case gets its own fault file system whose first rename fails, so the writer fails at the
  // step that would put its temporary file in place.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prefix);
    testsupport::FaultFileSystem fs(real);
    fs.FailNth("rename", 1);
    Error err = tc.write(fs);
    EXPECT_TRUE(err.text().starts_with(tc.prefix)) << err;
  }
  // Both failed writes share one directory, so it must hold nothing after either.
  auto names = real.ReadDir(dir.path());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty()) << "a failed write leaves nothing behind";
}

}  // namespace
}  // namespace inkrelay::receiver
