// Books sent to the real executable on loopback: curl uploads and completions,
// the admission, name and batch rules, broken clients, refused space, and a
// receiver killed in the middle.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "receiver/test_support.h"
#include "testsupport/launcher.h"
#include "testsupport/raw_http.h"

namespace inkrelay::receiver {
namespace {

using namespace std::chrono_literals;
using testsupport::BodyOf;
using ::testing::HasSubstr;
using testsupport::HttpConn;
using testsupport::JsonOf;
using testsupport::PostRequest;
using testing::ReadFile;
using testsupport::StatusOf;
using testing::WriteFile;

// Hex SHA-256 of the bytes, compared with the digest the receiver reports for each upload; each
// digest byte becomes two lowercase hex digits.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Each byte is the low byte of one generator draw, so the same n and seed always give the same
// content.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Runs a command line and returns what it printed.
std::string run(const std::string& command) {
  // Whatever the command printed is returned even if it failed; a popen failure gives an empty
  // string.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  // Starts the receiver in the sandbox with these extra flags and waits until
  // it serves; false (with its log reported) when it does not.
  bool Start(std::vector<std::string> extra = {}) {
    // Start waits for session.json to appear, so a file left by an earlier run is removed first.
    // Otherwise the wait could read a stale ticket and port.
    std::filesystem::remove(dir / "run/session.json");
    std::vector<std::string> args = testsupport::SandboxFlags(dir.path());
    // Every run gets a one-second completion grace; the closing replies below report it as
    // closesInMs 1000.
    args.insert(args.end(), {"-completion-grace", "1s"});
    args.insert(args.end(), extra.begin(), extra.end());
    receiver_ = std::make_unique<testsupport::Launched>(INKRELAYD, args, dir / "stderr");
    // Polls every 20 ms for up to 500 tries, about ten seconds. A missing or half-written file
    // fails to parse without throwing, since exceptions are turned off, and the loop tries again.
    for (int i = 0; i < 500; ++i) {
      auto session = base::OrderedJson::parse(ReadFile(dir / "run/session.json"), nullptr, false);
      if (session.is_object()) {
        ticket = session["ticket"];
        const std::string url = session["loopbackUrl"];
        // The port is the number after the last colon of the loopback URL.
        port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the receiver did not start: " << Log();
    return false;
  }

  // Waits for the receiver to exit on its own; its exit status, or -1.
  int Wait(std::chrono::seconds limit = 20s) { return receiver_->Wait(limit); }

  void Kill() { receiver_->Kill(); }

  std::string Log() { return ReadFile(dir / "stderr"); }
  // Polls for about five seconds, because a log line may appear after the reply that prompted it.
  bool Logged(std::string_view text) {
    for (int i = 0; i < 500; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The name goes into the query as given, so callers pass it already percent-encoded.
  std::string UploadTarget(const std::string& name, const std::string& batch = "") {
    return "/api/upload?ticket=" + ticket + "&name=" + name + "&batch=" + batch;
  }
  std::string Upload(const std::string& name, const std::string& batch, std::string_view body) {
    return testsupport::Post(port, UploadTarget(name, batch), body);
  }
  // An empty batch names the unidentified batch.
  std::string Complete(const std::string& batch = "") {
    return testsupport::Post(port, "/api/session/complete?ticket=" + ticket + "&batch=" + batch);
  }
  std::string Curl(const std::string& args) { return run("curl -sS " + args + " 2>&1"); }

  std::set<std::string> In(const std::string& d) {
    std::set<std::string> names;
    if (!std::filesystem::exists(d)) return names;
    for (const auto& e : std::filesystem::directory_iterator(d)) names.insert(e.path().filename());
    return names;
  }
  // Files anywhere under the upload root: staged books and temporary files.
  std::set<std::string> Uploads() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(uploadRoot)) {
      if (e.is_regular_file()) names.insert(e.path().filename());
    }
    return names;
  }

  testing::TempDir dir;
  std::string uploadRoot = dir / "staging";
  std::string library = dir / "library";
  std::string ticket;
  uint16_t port = 0;
  std::unique_ptr<testsupport::Launched> receiver_;
};

const std::string kBatchA = "batch-aaaaaaaaaaaa";
const std::string kBatchB = "batch-bbbbbbbbbbbb";

TEST_F(TransferTest, CurlUploadsArePublishedWithTheirDigestsOnce) {
  ASSERT_TRUE(Start({"-keep-receiving"}));
  const std::string big = randomBytes(3 << 20, 1);  // large enough for curl to ask 100-continue
  const std::string small = "plain text";
  WriteFile(dir / "big.epub", big);
  WriteFile(dir / "small.txt", small);
  // The opening quote is closed by each URL's trailing quote, so the shell passes the query with
  // its & characters intact.
  const std::string base = "'http://127.0.0.1:" + std::to_string(port);

  struct Sent {
    std::string file, urlName, name, content;
  };
  // The first name goes into the URL percent-encoded and must come back decoded in the reply's
  // fileName.
  const Sent sent[] = {{dir / "big.epub", "%E4%B9%A6%20One.epub", "书 One.epub", big},
                       {dir / "small.txt", "a.txt", "a.txt", small}};
  for (const auto& s : sent) {
    SCOPED_TRACE(s.name);
    // -w appends a newline, the HTTP status and the bytes curl sent. The last line therefore
    // checks both the 201 and that the whole body went out.
    std::string out = Curl("-T " + s.file + " -X POST -w '\\n%{http_code} %{size_upload}' " + base +
                           UploadTarget(s.urlName, kBatchA) + "'");
    const std::string reply = out.substr(0, out.rfind('\n'));
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "201 " + std::to_string(s.content.size()));
    auto json = base::OrderedJson::parse(reply, nullptr, false);
    EXPECT_EQ(json["fileName"], s.name) << out;
    EXPECT_EQ(json["bytes"], s.content.size());
    EXPECT_EQ(json["sha256"], sha256Hex(s.content));
    EXPECT_EQ(json["stored"], true);
  }
  EXPECT_TRUE(In(library).empty());

  const std::string complete =
      base + "/api/session/complete?ticket=" + ticket + "&batch=" + kBatchA + "'";
  // The body ends in its own newline and -w adds another before the status, hence the two newlines
  // before 202.
  const std::string receipt = Curl("-X POST -w '\\n%{http_code}' " + complete);
  EXPECT_EQ(receipt, "{\"batchId\":\"" + kBatchA +
                         "\",\"closing\":false,\"closesInMs\":0,\"fileCount\":2,\"published\":true,"
                         "\"importRequired\":true}\n\n202");
  EXPECT_EQ(In(library), (std::set<std::string>{"书 One.epub", "a.txt"}));
  EXPECT_EQ(sha256Hex(ReadFile(library + "/书 One.epub")), sha256Hex(big));
  EXPECT_EQ(ReadFile(library + "/a.txt"), small);
  // The modification time is kept to show that the repeated completion moves nothing.
  const auto published = std::filesystem::last_write_time(library + "/a.txt");

  // Asked again: the same receipt, and nothing moves.
  EXPECT_EQ(Curl("-X POST -w '\\n%{http_code}' " + complete), receipt);
  EXPECT_EQ(std::filesystem::last_write_time(library + "/a.txt"), published);
  EXPECT_TRUE(Uploads().empty());

  // A name the library holds is refused before curl sends a byte of the body.
  std::string out =
      Curl("-T " + (dir / "big.epub") + " -X POST -w '\\n%{http_code} %{size_upload}' " + base +
           UploadTarget("%E4%B9%A6%20One.epub", kBatchB) + "'");
  EXPECT_THAT(out, HasSubstr("\"error\":\"file_exists\",\"message\":\"书库中已经存在同名文件\"}"));
  // Zero bytes uploaded alongside the 409 shows that curl received the refusal in place of a
  // continue.
  EXPECT_THAT(out, ::testing::EndsWith("\n409 0"));
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(TransferTest, AdmissionNameAndBatchRules) {
  // With -max-bytes 1000, 1001 bytes is the smallest body over the limit, used in the last
  // admission case.
  ASSERT_TRUE(Start({"-keep-receiving", "-max-bytes", "1000"}));
  struct Case {
    std::string what, target, body;
    int status;
    std::string code, message;
  };
  // A ticket of the right form that is not this session's.
  const std::string wrongTicket = "/api/upload?ticket=AAAAAAAAAAAAAAAA&name=a.epub";
  const Case admission[] = {
      {"wrong ticket", wrongTicket, "x", 401, "invalid_ticket", "连接票据无效或已经过期"},
      {"reserved name", UploadTarget("CON.epub"), "x", 400, "invalid_file_name",
       "文件名包含不允许的路径或控制字符"},
      {"path in the name", UploadTarget("sub%2Fbook.epub"), "x", 400, "invalid_file_name",
       "文件名包含不允许的路径或控制字符"},
      {"invalid UTF-8", UploadTarget("bad%FF.epub"), "x", 400, "invalid_file_name",
       "文件名为空、过长或不是有效 UTF-8"},
      {"not a book", UploadTarget("book.pdf"), "x", 415, "unsupported_file_type",
       "只接收 EPUB、KEPUB EPUB、TXT 和 CBZ"},
      {"malformed batch", UploadTarget("a.epub", "short"), "x", 400, "invalid_batch",
       "传输批次标识无效"},
      {"empty body", UploadTarget("a.epub"), "", 400, "empty_file", "不能接收空文件"},
      {"above the limit", UploadTarget("a.epub"), std::string(1001, 'x'), 413, "file_too_large",
       "文件超过接收上限"},
  };
  for (const auto& c : admission) {
    SCOPED_TRACE(c.what);
    std::string reply = testsupport::Post(port, c.target, c.body);
    EXPECT_EQ(StatusOf(reply), c.status) << reply;
    EXPECT_EQ(JsonOf(reply)["error"], c.code);
    EXPECT_EQ(JsonOf(reply)["message"], c.message);
  }
  // No refused request may stage anything.
  EXPECT_TRUE(Uploads().empty());

  // Batches, one after the other.
  const Case batches[] = {
      {"first of A", UploadTarget("a1.epub", kBatchA), "a", 201, "", ""},
      {"B while A is open", UploadTarget("b1.epub", kBatchB), "b", 409, "batch_conflict",
       "批次已完成或接收器仍有其他未完成批次，请先核对传输状态"},
      {"unidentified while A is open", UploadTarget("u.epub"), "u", 409, "batch_conflict", ""},
      {"completing B while A is open",
       "/api/session/complete?ticket=" + ticket + "&batch=" + kBatchB, "", 409, "batch_conflict",
       ""},
      {"completing A", "/api/session/complete?ticket=" + ticket + "&batch=" + kBatchA, "", 202, "",
       ""},
      {"A again after its receipt", UploadTarget("a2.epub", kBatchA), "a", 409, "batch_conflict",
       ""},
      {"nothing open", "/api/session/complete?ticket=" + ticket, "", 400, "empty_batch",
       "本次没有可发布的文件"},
      {"B", UploadTarget("b1.epub", kBatchB), "b", 201, "", ""},
      {"same name again", UploadTarget("b1.epub", kBatchB), "b", 409, "file_exists",
       "同名文件已经存在"},
  };
  // The cases run in order and build on one another. A opens with its first upload and then blocks
  // B, unidentified uploads and B's completion until A is published; after that A refuses more
  // uploads. With nothing open, an unidentified completion is empty, and B can then open.
  for (const auto& c : batches) {
    SCOPED_TRACE(c.what);
    std::string reply = testsupport::Post(port, c.target, c.body);
    EXPECT_EQ(StatusOf(reply), c.status) << reply;
    // An empty code or message leaves that part unchecked.
    if (!c.code.empty()) {
      EXPECT_EQ(JsonOf(reply)["error"], c.code);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(JsonOf(reply)["message"], c.message);
    }
  }

  // An unidentified batch always closes the session, keep-receiving or not.
  ASSERT_EQ(StatusOf(Complete(kBatchB)), 202);
  // After B's receipt, an upload without a batch opens the unidentified batch. Its completion
  // closes the session even under -keep-receiving.
  ASSERT_EQ(StatusOf(Upload("last.txt", "", "t")), 201);
  std::string closing = Complete();
  EXPECT_EQ(
      BodyOf(closing),
      "{\"batchId\":\"\",\"closing\":true,\"closesInMs\":1000,\"fileCount\":1,\"published\":true,"
      "\"importRequired\":true}\n");
  // Once the session is completed, new uploads are refused with 409.
  std::string late = Upload("later.txt", "", "t");
  EXPECT_EQ(StatusOf(late), 409);
  EXPECT_EQ(JsonOf(late)["message"], "本次传书已经完成，请重新开启会话");
  // A repeated unidentified completion carries no batchId and reports the run's total: a1, b1 and
  // last.txt make 3.
  EXPECT_EQ(BodyOf(Complete()),
            "{\"closing\":true,\"closesInMs\":1000,\"fileCount\":3,\"published\":true,"
            "\"importRequired\":true}\n");
  // The receiver exits on its own, with status 0, after the grace.
  EXPECT_EQ(Wait(), 0);
  EXPECT_THAT(Log(), HasSubstr(" batch completed; stopping receiver in 1s\n"));
  EXPECT_EQ(In(library), (std::set<std::string>{"a1.epub", "b1.epub", "last.txt"}));
}

TEST_F(TransferTest, BrokenClientsLeaveNothingBehind) {
  // A 300 ms idle timeout and a 64 KiB cap make stalls and overlong bodies trip quickly.
  ASSERT_TRUE(Start({"-upload-idle-timeout", "300ms", "-max-bytes", "65536"}));
  {
    SCOPED_TRACE("stalls past the idle limit");
    HttpConn conn(port);
    // The request declares 100 bytes but sends 10, so the read stalls until the idle limit ends
    // it, as the log's expected_bytes and bytes show.
    ASSERT_TRUE(conn.Send(PostRequest(UploadTarget("stall.epub"), "0123456789", 100)));
    std::string reply = conn.ReadResponse().value_or("");
    EXPECT_EQ(StatusOf(reply), 400);
    EXPECT_EQ(JsonOf(reply)["message"], "文件传输中断");
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_THAT(Log(),
                HasSubstr("upload stage=read file=\"stall.epub\" expected_bytes=100 bytes=10 "));
    EXPECT_THAT(
        Log(),
        HasSubstr("reason=\"idle_timeout\" context_error=\"\" error=\"upload idle timeout: "));
  }
  {
    SCOPED_TRACE("goes away in the middle");
    {
      // The connection closes as the scope ends, cutting the body off at 10 of 100 bytes.
      HttpConn conn(port);
      ASSERT_TRUE(conn.Send(PostRequest(UploadTarget("gone.epub"), "0123456789", 100)));
    }
    EXPECT_TRUE(Logged(
        "upload stage=timing file=\"gone.epub\" outcome=error failure_code=upload_interrupted"));
  }
  {
    SCOPED_TRACE("ends the body early");
    // The one who went away holds the upload token until its handler has
    // ended, a little after its timing line: busy replies until then.
    std::string reply;
    // A 429 means the earlier handler still holds the upload token, so the test retries up to 100
    // times, 20 ms apart.
    for (int attempt = 0; attempt < 100; ++attempt) {
      HttpConn conn(port);
      ASSERT_TRUE(conn.Send(PostRequest(UploadTarget("short.epub"), "0123456789", 100)));
      // Shutting the write side ends the body at 10 bytes while the reply can still be read.
      conn.ShutdownWrite();
      reply = conn.ReadResponse().value_or("");
      if (StatusOf(reply) != 429) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(StatusOf(reply), 400) << reply;
    EXPECT_EQ(JsonOf(reply)["error"], "upload_interrupted");
  }
  {
    SCOPED_TRACE("no length, too long");
    HttpConn conn(port);
    // Two chunks of 40000 bytes, 80000 in all, exceed the 65536 cap. With no declared length, the
    // log shows expected_bytes -1, and the read stops exactly at the cap.
    std::string chunk(40000, 'c');
    ASSERT_TRUE(conn.Send("POST " + UploadTarget("long.epub") +
                          " HTTP/1.1\r\nHost: kobo\r\nTransfer-Encoding: chunked\r\n\r\n"));
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(conn.Send(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk)));
    std::string reply = conn.ReadResponse().value_or("");
    EXPECT_EQ(StatusOf(reply), 413) << reply;
    EXPECT_TRUE(testsupport::HasHeader(reply, "Connection: close"));
    EXPECT_THAT(Log(),
                HasSubstr("upload stage=read file=\"long.epub\" expected_bytes=-1 bytes=65536 "));
    EXPECT_THAT(Log(), HasSubstr("reason=\"max_bytes\""));
  }
  {
    SCOPED_TRACE("sends more than its length");
    // Bytes past the declared length are the next request on the connection,
    // never part of this body.
    HttpConn conn(port);
    // With a declared length of 5, "12345" is stored as the book. The rest is read as a malformed
    // next request, answered with 400, and the connection then closes.
    ASSERT_TRUE(conn.Send(PostRequest(UploadTarget("five.epub"), "12345GARBAGE\r\n\r\n", 5)));
    std::string reply = conn.ReadResponse().value_or("");
    EXPECT_EQ(StatusOf(reply), 201) << reply;
    EXPECT_EQ(StatusOf(conn.ReadResponse().value_or("")), 400);
    EXPECT_TRUE(conn.WaitClosed());
  }
  EXPECT_TRUE(Logged("upload stage=timing file=\"gone.epub\""));
  // Of all these uploads, only five.epub was stored; every broken one left no staged or temporary
  // file behind.
  EXPECT_EQ(Uploads(), std::set<std::string>{"five.epub"});
  std::string next = Upload("next.epub", "", "whole");
  EXPECT_EQ(StatusOf(next), 201) << next;
  EXPECT_EQ(Uploads(), (std::set<std::string>{"five.epub", "next.epub"}));
}

TEST_F(TransferTest, TooLittleSpaceIsRefusedBeforeTheBody) {
  // The free-space floor is the largest 64-bit unsigned value, so any real file system has too
  // little room.
  ASSERT_TRUE(Start({"-min-free-bytes", "18446744073709551615"}));
  HttpConn conn(port);
  // With Expect: 100-continue and no body sent, the 507 can come only from the headers, and the
  // receiver then closes the connection.
  ASSERT_TRUE(
      conn.Send("POST " + UploadTarget("a.epub") +
                " HTTP/1.1\r\nHost: kobo\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  std::string reply = conn.ReadResponse().value_or("");
  EXPECT_EQ(StatusOf(reply), 507) << reply;
  EXPECT_EQ(JsonOf(reply)["message"], "Kobo 剩余空间不足");
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(TransferTest, AnUploadKilledMidwayLeavesOnlyItsTemporaryFileForTheNextStart) {
  ASSERT_TRUE(Start());
  {
    HttpConn conn(port);
    // 70000 of 200000 declared bytes are sent, so the upload is still in progress when the
    // receiver is killed.
    ASSERT_TRUE(conn.Send(PostRequest(UploadTarget("cut.epub"), std::string(70000, 'c'), 200000)));
    ASSERT_TRUE(Logged("upload stage=accepted file=\"cut.epub\""));
    // Waits, for about five seconds at most, until the upload's temporary file exists under the
    // root before killing.
    for (int i = 0; i < 500 && Uploads().empty(); ++i) std::this_thread::sleep_for(10ms);
    Kill();
  }
  const std::set<std::string> leftover = Uploads();
  ASSERT_EQ(leftover.size(), 1u);
  // The temporary name is a dot, the book's name, 24 hex digits and .part.
  EXPECT_THAT(*leftover.begin(), ::testing::MatchesRegex("\\.cut\\.epub\\.[0-9a-f]{24}\\.part"));

  // The next start finds the leftover, logs its removal and leaves the upload root empty.
  ASSERT_TRUE(Start());
  EXPECT_THAT(Log(), HasSubstr("upload stage=recovery target=temporary file=\"" +
                               *leftover.begin() + "\" outcome=removed"));
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(TransferTest, KilledAtAnyInstantOfACompletionABatchIsWholeOrAbsentAfterTheRestart) {
  constexpr int kRounds = 24;
  constexpr int kFiles = 50;
  const std::vector<std::string> keep = {"-keep-receiving"};
  ASSERT_TRUE(Start(keep));
  // A fixed seed, so book sizes and kill instants repeat from run to run.
  std::mt19937 gen(20261215);
  // Books of a round: small, of varied sizes, so that a cut-off copy would show.
  auto books = [&](int round) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < kFiles; ++i) {
      // Each book is 1 to 6000 bytes, with content seeded by round and index so it can be compared
      // after the restart.
      out.emplace_back(fmt::format("r{}-{:03d}.txt", round, i),
                       randomBytes(1 + gen() % 6000, static_cast<unsigned>(round * 1000 + i)));
    }
    return out;
  };
  auto stage = [&](const std::string& batch, const auto& files) {
    for (const auto& [name, bytes] : files) {
      std::string reply = Upload(name, batch, bytes);
      if (StatusOf(reply) != 201) return ::testing::AssertionFailure() << name << ": " << reply;
    }
    return ::testing::AssertionSuccess();
  };
  auto publishedOf = [&](const auto& files) {
    size_t n = 0;
    for (const auto& [name, bytes] : files) n += std::filesystem::exists(library + "/" + name);
    return n;
  };

  // A whole completion of a batch of this size, undisturbed: the span the kills fall in.
  const auto calibration = books(-1);
  ASSERT_TRUE(stage("kill-calibration-00", calibration));
  // Timed from sending the completion to reading its 202, on a batch of the same size as each
  // round's.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(StatusOf(Complete("kill-calibration-00")), 202);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - sent);

  int inside = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto files = books(round);
    const std::string batch = fmt::format("kill-batch-{:06d}", round);
    ASSERT_TRUE(stage(batch, files));
    {
      // The completion is sent on a raw connection and its reply is never read. The receiver is
      // killed after a random delay.
      HttpConn completion(port);
      ASSERT_TRUE(completion.Send(
          PostRequest("/api/session/complete?ticket=" + ticket + "&batch=" + batch, "", 0)));
      // Delays are drawn uniformly from zero to 125% of the calibrated span; with a span of 8000
      // us, kills fall within 0 to 10000 us, so some land after the publication ends.
      std::uniform_int_distribution<int64_t> instant(0, span.count() * 5 / 4);
      std::this_thread::sleep_for(std::chrono::microseconds(instant(gen)));
      Kill();
    }
    // Inside a publication: its plan on record, or some of its files moved.
    bool planned = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(uploadRoot)) {
      planned = planned || e.path().filename() == ".batch-plan.json";
    }
    const size_t moved = publishedOf(files);
    // inside only counts the rounds seen to fall within a publication, for the report at the end.
    inside += planned || (moved > 0 && moved < files.size());

    ASSERT_TRUE(Start(keep));
    const size_t published = publishedOf(files);
    // After the restart, the round's batch must be either all in the library or wholly absent, and
    // a whole batch must match byte for byte.
    EXPECT_TRUE(published == 0 || published == files.size()) << published << " of " << files.size();
    if (published == files.size()) {
      for (const auto& [name, bytes] : files) {
        ASSERT_EQ(ReadFile(library + "/" + name), bytes) << name;
      }
    }
    // Recovery must leave nothing under the upload root: no staged books, temporary files or plan.
    EXPECT_THAT(Uploads(), ::testing::IsEmpty());

    // The next batch publishes as usual.
    const std::vector<std::pair<std::string, std::string>> next = {
        {fmt::format("r{}-next.epub", round), "next"}};
    const std::string nextBatch = fmt::format("next-batch-{:06d}", round);
    ASSERT_TRUE(stage(nextBatch, next));
    ASSERT_EQ(StatusOf(Complete(nextBatch)), 202);
    EXPECT_EQ(publishedOf(next), 1u);
  }
  std::printf(
      "kill campaign: %d of %d rounds landed inside a publication (%d files each, "
      "kills within %lld us of the completion)\n",
      inside, kRounds, kFiles, static_cast<long long>(span.count() * 5 / 4));
  // How many kills land inside a publication depends on the machine's speed, so the
  // count is reported, not asserted; every round above is checked all or none.
}

}  // namespace
}  // namespace inkrelay::receiver
