/*
 * Exercises the update Manager and ReplacePID against a real install root in a temporary
 * directory. Each fixture run installs an old receiver (0.4.20) and builds a signed package for
 * 0.5.0 at sequence 4, above the policy floor of 3. FakeRuntime and FakeProcess replay queued
 * plans and write every call into one shared log, so tests compare the exact order of starts,
 * health waits, stops and activations. FaultFileSystem counts mutating calls and can drop every
 * write after a chosen one, and the checkpoint hook fails or cuts power at named durable steps.
 * After each interruption a fresh Manager runs Recover, and the tests check the targets are wholly
 * old or wholly new.
 */
#include "selfupdate/transaction.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>

#include "base/json.h"
#include "testsupport/fault_filesystem.h"
#include "selfupdate/inventory.h"
#include "selfupdate/update_fixture.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fakes.h"

namespace inkrelay::selfupdate {
namespace {

using base::Context;
using base::Error;
using base::Result;
using fixture::Exists;
using fixture::ReadFile;
using fixture::WriteFile;

// What one started process does when asked.
struct Plan {
  Error start{};                      // returned by Start
  bool withProcess = true;            // whether Start hands back a process
  Error healthy{};                    // returned by Healthy
  Error activate{};                   // returned by Activate
  Error stop{};                       // returned by Stop
  std::function<void()> onHealthy{};  // looks at the disk while the process "runs"
};

// Each call appends its name to the runtime's shared log and returns the error its plan holds, so
// a test scripts one process's whole life with a single Plan.
class FakeProcess final : public Process {
 public:
  FakeProcess(Plan plan, std::vector<std::string>& log) : plan_(std::move(plan)), log_(log) {}
  Error Activate(const Context&) override {
    log_.push_back("activate");
    return plan_.activate;
  }
  Error Healthy(const Context&) override {
    log_.push_back("healthy");
    if (plan_.onHealthy) plan_.onHealthy();
    return plan_.healthy;
  }
  Error Stop(const Context& ctx) override {
    // The log records whether Stop got a deadline; the expected logs only ever contain "stop", so
    // the Manager is required to bound every stop it requests.
    log_.push_back(ctx.Deadline() ? "stop" : "stop without deadline");
    return plan_.stop;
  }

 private:
  Plan plan_;
  std::vector<std::string>& log_;
};

// Starts fake processes that follow the queued plans, then healthy ones.
class FakeRuntime final : public Runtime {
 public:
  // Logs the version and any probation nonce, then uses the next queued plan; once the queue is
  // empty a default Plan starts a process that succeeds at everything.
  Started Start(const Context&, const std::string& version, const std::string& probation) override {
    log.push_back("start " + version + (probation.empty() ? "" : " probation=" + probation));
    Plan plan;
    if (!plans.empty()) {
      plan = std::move(plans.front());
      plans.pop_front();
    }
    std::shared_ptr<Process> process;
    // With withProcess false the caller gets a null process, together with the plan's start error,
    // which may be empty.
    if (plan.withProcess) process = std::make_shared<FakeProcess>(plan, log);
    return {process, plan.start};
  }
  std::deque<Plan> plans;
  std::vector<std::string> log;
};

// A Quiesce that always reports the receiver as quiet.
Error quiet() { return {}; }

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : root_(dir_.path() + "/inkrelay"),
        key_(fixture::TestOnlySigningKey()),
        oldExe_(fixture::ArmExecutable(4000, 'o')),
        newExe_(fixture::ArmExecutable(5000, 'n')),
        oldFiles_(fixture::InstallationFiles(oldExe_, "0.4.20")),
        policy_{fixture::TrustedKeys(key_), 3, std::string(kUpdateBootstrap)},
        package_(packageOf(newExe_, "0.5.0", 4)) {
    // Every test starts from the complete old installation that matches its inventory.
    fixture::Install(root_, oldFiles_);
  }

  std::string packageOf(const std::string& payload, const std::string& version, uint64_t sequence) {
    return fixture::Package(key_, fixture::ManifestFor(key_, payload, version, sequence), payload);
  }
  std::unique_ptr<Manager> manager(Checkpoint fault = nullptr) {
    return managerOn(fs_, std::move(fault));
  }
  // Lets a test put a FaultFileSystem between the Manager and the disk while the fixture's helpers
  // keep reading the real files.
  std::unique_ptr<Manager> managerOn(platform::FileSystem& fs, Checkpoint fault = nullptr) {
    return std::make_unique<Manager>(root_, policy_, fs, random_, clock_, std::move(fault));
  }
  Result<Summary> stage(Manager& m, const std::string& package) {
    StringReader body(package);
    return m.Stage(body);
  }
  // On failure it returns an empty Summary, so the later checks fail instead of the test stopping
  // at an empty result.
  Summary mustStage(Manager& m) {
    Result<Summary> s = stage(m, package_);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(Summary{});
  }
  std::string ws(std::string_view name) const {
    return root_ + "/updates/active/" + std::string(name);
  }
  std::string phase() const {
    std::string text = ReadFile(ws("journal.json"));
    // ReadFile yields "<missing>" for an absent file, and that marker is returned as the phase.
    if (text == "<missing>") return text;
    return base::OrderedJson::parse(text).at("phase").get<std::string>();
  }
  std::array<std::string, 3> installed() const { return fixture::InstalledFiles(root_); }
  // Temporaries of interrupted writes outside the workspace's scratch files.
  std::vector<std::string> leftoverTemps() const {
    // Only the targets and the bookkeeping files are checked; scratch files such as old-N or new-N
    // in the workspace are not.
    std::vector<std::string> found;
    for (std::string relative :
         {"bin/inkrelayd", "documentation/receiver-payload.json", "install-receipt.json",
          "updates/active/journal.json", "updates/floor.json", "updates/active/needs-recovery"}) {
      if (Exists(root_ + "/" + relative + ".update-tmp")) found.push_back(relative);
    }
    return found;
  }
  // The targets as a committed update leaves them.
  std::array<std::string, 3> newFiles() const {
    // The staged new-N files are what Apply copies into the three targets, so they stand for the
    // committed state.
    return {ReadFile(ws("new-0")), ReadFile(ws("new-1")), ReadFile(ws("new-2"))};
  }

  fixture::TempDir dir_;
  std::string root_;
  platform::LinuxFileSystem fs_;
  testsupport::FakeRandom random_;
  testsupport::FakeClock clock_;
  updatepackage::SigningKey key_;
  std::string oldExe_, newExe_;
  std::array<std::string, 3> oldFiles_;
  Policy policy_;
  std::string package_;
};

TEST_F(ManagerTest, StageWritesTheWorkspace) {
  auto m = manager();
  EXPECT_TRUE(fixture::ErrorOf(m->Status()).Is(kNoPreparedUpdate));
  Summary s = mustStage(*m);
  // The ID is the one the fake random source yields in a fresh manager; 5000 is the size of
  // newExe_.
  EXPECT_EQ(s, (Summary{"000102030405060708090a0b0c0d0e0f", "prepared", "0.5.0", "0.4.20", 5000}));
  EXPECT_EQ(m->Status().value(), s);

  // The staged header must match the package's leading bytes, a length the test derives from the
  // size of the encoded manifest.
  size_t headerLength = 79 + EncodeManifest(fixture::ManifestFor(key_, newExe_, "0.5.0", 4)).size();
  EXPECT_EQ(ReadFile(ws("header")), package_.substr(0, headerLength));
  EXPECT_EQ(ReadFile(ws("new-0")), newExe_);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ReadFile(ws("old-" + std::to_string(i))), oldFiles_[i]);
  Result<InventoryUpdate> docs =
      updateInventory(oldFiles_, fixture::ManifestFor(key_, newExe_, "0.5.0", 4), clock_.Now());
  EXPECT_EQ(ReadFile(ws("new-1")), docs->contents[1]);
  EXPECT_EQ(ReadFile(ws("new-2")), docs->contents[2]);
  // Staging copies and prepares files only: the targets keep their old contents and no recovery
  // marker exists.
  EXPECT_EQ(installed(), oldFiles_);
  EXPECT_FALSE(Exists(ws("needs-recovery")));
}

TEST_F(ManagerTest, RefusedStagingLeavesNoWorkspace) {
  auto m = manager();
  const auto other = *updatepackage::SigningKey::Generate();
  std::string foreign =
      fixture::Package(other, fixture::ManifestFor(other, newExe_, "0.5.0", 4), newExe_);
  // Sequence 3 equals the floor of 3, so a package must be strictly above the floor.
  std::string old = packageOf(newExe_, "0.5.0", 3);
  struct Case {
    std::string name;
    std::string package;
    const base::Sentinel& want;
  };
  for (const Case& c :
       {Case{"unknown key", foreign, kUntrustedUpdateSignature},
        Case{"not above the floor", old, kUpdateNotNewer},
        Case{"truncated", package_.substr(0, package_.size() - 1), kInvalidUpdatePackage}}) {
    SCOPED_TRACE(c.name);
    Result<Summary> s = stage(*m, c.package);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(c.want)) << s.error();
    // Each refusal leaves no workspace behind, even after the workspace had begun streaming.
    EXPECT_FALSE(Exists(root_ + "/updates/active"));
  }
  // An installation that does not match its inventory cannot be updated.
  WriteFile(root_ + "/bin/inkrelayd", oldExe_ + "patched");
  // A changed executable no longer matches its inventory, so staging stops for review before
  // creating the workspace.
  EXPECT_TRUE(fixture::ErrorOf(stage(*m, package_)).Is(kUpdateStateNeedsReview));
  EXPECT_FALSE(Exists(root_ + "/updates/active"));
  fixture::Install(root_, oldFiles_);
  mustStage(*m);
  // A second package is refused while one is prepared, and the prepared journal stays as it was.
  EXPECT_TRUE(fixture::ErrorOf(stage(*m, package_)).Is(kUpdateAlreadyPending));
  EXPECT_EQ(phase(), "prepared");

  for (const Policy& unusable :
       {Policy{{}, 3, std::string(kUpdateBootstrap)}, Policy{policy_.Keys, 3, ""}}) {
    Manager without(root_, unusable, fs_, random_, clock_);
    EXPECT_TRUE(fixture::ErrorOf(stage(without, package_)).Is(kUpdateRequiresUSB));
  }
}

TEST_F(ManagerTest, ScratchLeftoversOfAnInterruptedStage) {
  auto m = manager();
  // Scratch files without a journal are leftovers of a staging that never finished; Status ignores
  // them and Stage overwrites them.
  WriteFile(ws("header"), "partial");
  WriteFile(ws("new-0"), "partial");
  EXPECT_TRUE(fixture::ErrorOf(m->Status()).Is(kNoPreparedUpdate));
  mustStage(*m);

  // A temporary of an interrupted write is not scratch: a person must look.
  ASSERT_FALSE(m->Forget(m->Status()->ID));
  // An .update-tmp file marks an interrupted write, so staging refuses and leaves it in place for
  // a person to inspect.
  WriteFile(ws("old-0.update-tmp"), "partial");
  EXPECT_TRUE(fixture::ErrorOf(stage(*m, package_)).Is(kUpdateStateNeedsReview));
  EXPECT_TRUE(Exists(ws("old-0.update-tmp")));
}

TEST_F(ManagerTest, ForgetOnlyItsOwnUpdate) {
  auto m = manager();
  // With no workspace, or with an ID that is not the staged one, Forget refuses and the prepared
  // update survives.
  EXPECT_TRUE(m->Forget("x").Is(kUpdateStateNeedsReview));
  Summary s = mustStage(*m);
  EXPECT_TRUE(m->Forget("00000000000000000000000000000000").Is(kUpdateStateNeedsReview));
  EXPECT_EQ(phase(), "prepared");
  EXPECT_FALSE(m->Forget(s.ID));
  EXPECT_FALSE(Exists(root_ + "/updates/active"));
  EXPECT_TRUE(fixture::ErrorOf(m->Status()).Is(kNoPreparedUpdate));
}

TEST_F(ManagerTest, ApplyInstallsProbesCommitsAndActivates) {
  auto m = manager();
  Summary s = mustStage(*m);
  std::array<std::string, 3> expected = newFiles();
  FakeRuntime runtime;
  // onHealthy runs while the candidate is in probation: the new files are already installed, the
  // marker holds the old executable's digest and a newline, and the floor is not yet written.
  runtime.plans.push_back(Plan{.onHealthy = [&] {
    // The candidate runs the new files while the journal says probation.
    EXPECT_EQ(installed(), expected);
    EXPECT_EQ(phase(), "probation");
    EXPECT_EQ(ReadFile(ws("needs-recovery")), digest(oldExe_) + "\n");
    EXPECT_FALSE(Exists(root_ + "/updates/floor.json"));
  }});
  ASSERT_FALSE(m->Apply(Context::Background(), s.ID, quiet, &runtime));
  // A healthy candidate is never stopped; it is started in probation with the update ID as its
  // nonce and then activated.
  EXPECT_EQ(runtime.log,
            (std::vector<std::string>{"start 0.5.0 probation=" + s.ID, "healthy", "activate"}));
  EXPECT_EQ(installed(), expected);
  EXPECT_EQ(phase(), "committed");
  EXPECT_FALSE(Exists(ws("needs-recovery")));
  // Committing writes the package's sequence as the new floor.
  EXPECT_EQ(ReadFile(root_ + "/updates/floor.json"), "{\"sequence\":4}");

  // The floor now refuses the same package; a newer one replaces the finished workspace.
  EXPECT_TRUE(fixture::ErrorOf(stage(*m, package_)).Is(kUpdateNotNewer));
  EXPECT_EQ(stage(*m, packageOf(fixture::ArmExecutable(900, 'z'), "0.6.0", 5))->PreviousVersion,
            "0.5.0");
}

TEST_F(ManagerTest, ApplyRefusesBeforeTouchingAnything) {
  auto m = manager();
  Summary s = mustStage(*m);
  const std::string stagedInventory = ReadFile(ws("new-1"));
  FakeRuntime runtime;
  auto cancelled = Context::WithCancel(Context::Background());
  // Cancelled before Apply runs, so the context check has to refuse before any step.
  cancelled.cancel();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<Error()> apply;
    std::string want;
  };
  auto apply = [&](const std::string& id) {
    // The ID is captured by value because the helper's argument does not outlive the call.
    return [&, id] { return m->Apply(Context::Background(), id, quiet, &runtime); };
  };
  const std::vector<Case> cases = {
      {"other id", [] {}, apply("ffffffffffffffffffffffffffffffff"), "update_state_needs_review"},
      {"no runtime", [] {}, [&] { return m->Apply(Context::Background(), s.ID, quiet, nullptr); },
       "update_state_needs_review"},
      {"no quiesce", [] {},
       [&] { return m->Apply(Context::Background(), s.ID, nullptr, &runtime); },
       "update_state_needs_review"},
      {"receiver busy", [] {},
       [&] {
         return m->Apply(
             Context::Background(), s.ID, [] { return Error::Text("receiver not quiescent"); },
             &runtime);
       },
       "receiver not quiescent"},
      {"cancelled", [] {}, [&] { return m->Apply(cancelled.ctx, s.ID, quiet, &runtime); },
       "context canceled"},
      {"floor risen since staging",
       [&] { WriteFile(root_ + "/updates/floor.json", "{\"sequence\":4}"); }, apply(s.ID),
       "update_not_newer"},
      {"floor unreadable", [&] { WriteFile(root_ + "/updates/floor.json", "{\"sequence\":0}"); },
       apply(s.ID), "update_state_needs_review"},
      {"executable changed", [&] { WriteFile(root_ + "/bin/inkrelayd", "other"); }, apply(s.ID),
       "update_state_needs_review"},
      {"staged payload changed", [&] { WriteFile(ws("new-0"), newExe_ + "x"); }, apply(s.ID),
       "invalid_update_package"},
      {"staged inventory changed", [&] { WriteFile(ws("new-1"), "{}"); }, apply(s.ID),
       "update_state_needs_review"},
      {"interrupted write of a target",
       [&] { WriteFile(root_ + "/install-receipt.json.update-tmp", ""); }, apply(s.ID),
       "update_state_needs_review"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Errors are compared by their text, which starts with the sentinel name or carries the
    // quiesce or context message.
    EXPECT_EQ(c.apply().text(), c.want);
    // Every refusal comes before the first durable step: the journal still says prepared, no
    // marker exists and no process was started.
    EXPECT_EQ(phase(), "prepared");
    EXPECT_FALSE(Exists(ws("needs-recovery")));
    EXPECT_TRUE(runtime.log.empty());
    // Put back what the case disturbed.
    std::filesystem::remove(root_ + "/updates/floor.json");
    std::filesystem::remove(root_ + "/install-receipt.json.update-tmp");
    fixture::Install(root_, oldFiles_);
    // Mode 0700 restores the staged payload's executable permission along with its contents.
    WriteFile(ws("new-0"), newExe_, 0700);
    WriteFile(ws("new-1"), stagedInventory);
  }
  // Nothing the refusals did stands in the way of the update itself.
  EXPECT_FALSE(m->Apply(Context::Background(), s.ID, quiet, &runtime));
}

TEST_F(ManagerTest, FailedCandidateRollsBack) {
  const Error exited = Error::Text("candidate exited");
  struct Case {
    std::string name;
    std::vector<Plan> plans;
    std::string want;
    bool restored;  // old files back and previous version started
    std::string phase;
    std::vector<std::string> log;
  };
  const std::string probe = "start 0.5.0 probation=000102030405060708090a0b0c0d0e0f";
  // Failures before commit are rolled back; restored means the old files are back and the marker
  // is gone. A candidate whose stop is unconfirmed is left in probation with the new files,
  // because the old files are not put back under a process that may still run.
  const std::vector<Case> cases = {
      {"candidate exits",
       {Plan{.healthy = exited}},
       "update_failed_previous_version_restored: candidate exited",
       true,
       "rolled-back",
       {probe, "healthy", "stop", "start 0.4.20", "healthy"}},
      {"candidate does not start",
       {Plan{.start = Error::Text("exec format error"), .withProcess = false}},
       "update_failed_previous_version_restored: exec format error",
       true,
       "rolled-back",
       {probe, "start 0.4.20", "healthy"}},
      {"start without a process",
       {Plan{.withProcess = false}},
       "update_failed_previous_version_restored: update_state_needs_review",
       true,
       "rolled-back",
       {probe, "start 0.4.20", "healthy"}},
      {"started but PID record not taken",
       {Plan{.start = Error::Text("update_state_needs_review")}},
       "update_failed_previous_version_restored: update_state_needs_review",
       true,
       "rolled-back",
       {probe, "stop", "start 0.4.20", "healthy"}},
      {"previous version does not come back",
       {Plan{.healthy = exited}, Plan{.healthy = Error::Text("context deadline exceeded")}},
       "update_state_needs_review: previous process needs manual start",
       true,
       "rolled-back",
       {probe, "healthy", "stop", "start 0.4.20", "healthy", "stop"}},
      {"candidate cannot be stopped",
       {Plan{.healthy = exited, .stop = Error::Text("context deadline exceeded")}},
       "update_state_needs_review: candidate stop unconfirmed",
       false,
       "probation",
       {probe, "healthy", "stop"}},
  };
  // A fresh install, an empty updates directory and a new FakeRandom for each case keep the update
  // ID, and with it the probe line, the same every time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Install(root_, oldFiles_);
    std::filesystem::remove_all(root_ + "/updates");
    testsupport::FakeRandom random;
    Manager m(root_, policy_, fs_, random, clock_);
    Summary s = mustStage(m);
    std::array<std::string, 3> expectedNew = newFiles();
    FakeRuntime runtime;
    runtime.plans.assign(c.plans.begin(), c.plans.end());
    Error err = m.Apply(Context::Background(), s.ID, quiet, &runtime);
    EXPECT_EQ(err.text(), c.want);
    bool previousRuns = c.want.starts_with("update_failed_previous_version_restored");
    EXPECT_TRUE(
        err.Is(previousRuns ? kUpdateFailedPreviousVersionRestored : kUpdateStateNeedsReview));
    EXPECT_EQ(installed(), c.restored ? oldFiles_ : expectedNew);
    EXPECT_EQ(phase(), c.phase);
    // The marker remains exactly when the old files were not restored.
    EXPECT_EQ(Exists(ws("needs-recovery")), !c.restored);
    // No failure before commit ever writes the floor.
    EXPECT_FALSE(Exists(root_ + "/updates/floor.json"));
    EXPECT_EQ(runtime.log, c.log);
  }
}

TEST_F(ManagerTest, FailedActivationStaysCommitted) {
  auto m = manager();
  Summary s = mustStage(*m);
  std::array<std::string, 3> expected = newFiles();
  FakeRuntime runtime;
  runtime.plans.push_back(Plan{.activate = Error::Text("update activation unconfirmed")});
  // The activation fails after the commit, so nothing is rolled back and the marker stays to flag
  // the unconfirmed activation.
  Error err = m->Apply(Context::Background(), s.ID, quiet, &runtime);
  EXPECT_EQ(err.text(), "update_state_needs_review: activation unconfirmed");
  EXPECT_TRUE(err.Is(kUpdateStateNeedsReview));
  EXPECT_EQ(installed(), expected);
  EXPECT_EQ(phase(), "committed");
  EXPECT_TRUE(Exists(ws("needs-recovery")));
  // Recovery only clears the marker of a committed update.
  ASSERT_FALSE(m->Recover(quiet));
  EXPECT_EQ(installed(), expected);
  EXPECT_FALSE(Exists(ws("needs-recovery")));
}

// Every durable step of Apply either fails (and Apply rolls back) or is the
// last thing that happens before a power cut; either way recovery ends with
// the old installation intact or the new one committed, never a mixture, and
// the next update can be staged.
TEST_F(ManagerTest, CheckpointFailuresAndCrashesRecoverCleanly) {
  struct Case {
    std::string label;
    bool candidateFails;          // reach the rollback path, which has its own checkpoint
    std::string phaseAfterCrash;  // what Recover finds after a power cut there
  };
  // The labels follow the order of Apply's durable steps; the rollback label is reached only when
  // the candidate fails.
  const std::vector<Case> cases = {
      {"journal:applying", false, "applying"},
      {"target:0", false, "applying"},
      {"target:1", false, "applying"},
      {"target:2", false, "applying"},
      {"journal:probation", false, "probation"},
      {"journal:committed", false, "committed"},
      {"journal:rolled-back", true, "rolled-back"},
  };
  // Without crash the checkpoint just returns an error; with crash it also drops every later
  // write, so whatever Apply does next never reaches the disk.
  for (bool crash : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((crash ? "crash at " : "failure at ") + c.label);
      fixture::Install(root_, oldFiles_);
      std::filesystem::remove_all(root_ + "/updates");
      testsupport::FaultFileSystem faulty(fs_);
      std::vector<std::string> labels;
      auto m = managerOn(faulty, [&](std::string_view label) -> Error {
        labels.emplace_back(label);
        if (label != c.label) return {};
        // A power cut: nothing after this point reaches the disk.
        if (crash) faulty.CrashAfter(faulty.MutatingCalls());
        return Error::Text("injected at " + std::string(label));
      });
      Summary s = mustStage(*m);
      std::array<std::string, 3> expectedNew = newFiles();
      FakeRuntime runtime;
      if (c.candidateFails)
        runtime.plans.push_back(Plan{.healthy = Error::Text("candidate exited")});
      // Apply fails in every case, whether from the injected error or from the candidate.
      EXPECT_TRUE(m->Apply(Context::Background(), s.ID, quiet, &runtime));
      // Confirms the targeted checkpoint was actually reached.
      EXPECT_NE(std::find(labels.begin(), labels.end(), c.label), labels.end());

      // Only a power cut after the committed step leaves the update installed; an injected failure
      // at that step is still rolled back.
      bool committed = crash && c.phaseAfterCrash == "committed";
      if (crash) {
        EXPECT_EQ(phase(), c.phaseAfterCrash);
      }
      // A new manager on the real file system stands for the process after a restart.
      auto after = manager();
      ASSERT_FALSE(after->Recover(quiet));
      EXPECT_EQ(installed(), committed ? expectedNew : oldFiles_);
      EXPECT_EQ(phase(), committed ? "committed" : "rolled-back");
      EXPECT_FALSE(Exists(ws("needs-recovery")));
      EXPECT_EQ(leftoverTemps(), std::vector<std::string>{});

      // The floor was raised only when the installation got as far as committing.
      bool floorRaised = c.label == "journal:committed";
      Result<Summary> again = stage(*after, package_);
      if (floorRaised) {
        EXPECT_TRUE(fixture::ErrorOf(again).Is(kUpdateNotNewer)) << fixture::ErrorOf(again);
        again = stage(*after, packageOf(newExe_ + "2", "0.5.1", 5));
      }
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_EQ(again->PreviousVersion, committed ? "0.5.0" : "0.4.20");
    }
  }
}

// A power cut after any number of writes of Stage or Apply: recovery with no
// receiver running always finds either the old or the new installation, and
// the next update can be staged unless a temporary of an interrupted staging
// write asks for review.
TEST_F(ManagerTest, PowerCutAfterEveryWrite) {
  // Counts the mutating calls of a full staging so later runs can tell whether a cut fell inside
  // staging.
  int stageWrites = 0;
  std::array<std::string, 3> expectedNew;
  {
    testsupport::FaultFileSystem counting(fs_);
    mustStage(*managerOn(counting));
    stageWrites = counting.MutatingCalls();
    expectedNew = newFiles();
  }
  // Cuts power after 0, 1, 2, ... writes until a run finishes with no cut.
  for (int n = 0;; ++n) {
    SCOPED_TRACE("power cut after write " + std::to_string(n));
    fixture::Install(root_, oldFiles_);
    std::filesystem::remove_all(root_ + "/updates");
    testsupport::FaultFileSystem faulty(fs_);
    faulty.CrashAfter(n);
    auto m = managerOn(faulty);
    FakeRuntime runtime;
    Result<Summary> staged = stage(*m, package_);
    // Apply runs only when staging survived the cut; its error is ignored because Recover decides
    // the outcome.
    if (staged) (void)m->Apply(Context::Background(), staged->ID, quiet, &runtime);
    // True when more mutating calls were attempted than the cut let through.
    bool cut = faulty.MutatingCalls() > n;

    auto after = manager();
    Error recovered = after->Recover(quiet);
    // Recover must succeed whenever a journal exists; without one its result is not checked.
    if (Exists(ws("journal.json"))) {
      ASSERT_FALSE(recovered) << recovered;
    }
    std::array<std::string, 3> files = installed();
    // Never a mixture of old and new targets, and new targets only under a committed journal.
    ASSERT_TRUE(files == oldFiles_ || files == expectedNew);
    if (files == expectedNew) {
      EXPECT_EQ(phase(), "committed");
    }
    EXPECT_FALSE(Exists(ws("needs-recovery")));
    if (Exists(ws("journal.json"))) {
      EXPECT_EQ(leftoverTemps(), std::vector<std::string>{});
    }

    Result<Summary> status = after->Status();
    // A prepared update would block the next staging as pending, so it is forgotten first.
    if (status && status->Phase == "prepared") {
      ASSERT_FALSE(after->Forget(status->ID));
    }
    Result<Summary> next = stage(*after, packageOf(fixture::ArmExecutable(700, 'y'), "0.7.0", 6));
    // Staging may fail only for review and only when the cut fell inside staging, where a
    // temporary can be left.
    if (!next) {
      EXPECT_TRUE(next.error().Is(kUpdateStateNeedsReview)) << next.error();
      EXPECT_LT(n, stageWrites);
    }
    // The first run without a cut is a complete update, which ends the sweep.
    if (!cut) {
      EXPECT_EQ(files, expectedNew);
      break;
    }
  }
}

TEST_F(ManagerTest, RecoverRestoresAMixedInstallation) {
  auto crashed = [&](std::string_view at) {
    fixture::Install(root_, oldFiles_);
    std::filesystem::remove_all(root_ + "/updates");
    testsupport::FaultFileSystem faulty(fs_);
    // The checkpoint returns success, so Apply goes on but none of its later writes reach the
    // disk.
    auto m = managerOn(faulty, [&](std::string_view label) -> Error {
      if (label == at) faulty.CrashAfter(faulty.MutatingCalls());
      return {};
    });
    Summary s = mustStage(*m);
    FakeRuntime runtime;
    (void)m->Apply(Context::Background(), s.ID, quiet, &runtime);
  };
  // New executable, inventory gone: all three come back.
  crashed("journal:probation");
  // Deleting the inventory after a cut at probation leaves a mix: new executable, no inventory.
  std::filesystem::remove(root_ + "/documentation/receiver-payload.json");
  ASSERT_EQ(phase(), "probation");
  auto m = manager();
  // A probation journal blocks staging and cannot be forgotten.
  EXPECT_TRUE(fixture::ErrorOf(stage(*m, package_)).Is(kUpdateAlreadyPending));
  EXPECT_TRUE(m->Forget(m->Status()->ID).Is(kUpdateStateNeedsReview));
  // Recover returns the quiesce error unchanged, reports review for a null quiesce and leaves the
  // phase at probation either way.
  EXPECT_EQ(m->Recover([] {
               return Error::Text("receiver still running or cannot confirm exit");
             }).text(),
            "receiver still running or cannot confirm exit");
  EXPECT_TRUE(m->Recover(nullptr).Is(kUpdateStateNeedsReview));
  ASSERT_EQ(phase(), "probation");
  // Once no receiver runs, all three targets get their old contents back and the journal is marked
  // rolled back.
  ASSERT_FALSE(m->Recover(quiet));
  EXPECT_EQ(installed(), oldFiles_);
  EXPECT_EQ(phase(), "rolled-back");

  // A target that is neither old nor new is not guessed at.
  crashed("target:0");
  // A target that matches neither old nor new contents makes Recover stop for review and leave the
  // file and the journal as they are.
  WriteFile(root_ + "/bin/inkrelayd", "hand-made");
  EXPECT_TRUE(manager()->Recover(quiet).Is(kUpdateStateNeedsReview));
  EXPECT_EQ(phase(), "applying");
  EXPECT_EQ(ReadFile(root_ + "/bin/inkrelayd"), "hand-made");
}

TEST_F(ManagerTest, RequiredSpace) {
  auto m = manager();
  // A 10 MiB executable makes the installed size part of the expected figure.
  WriteFile(root_ + "/bin/inkrelayd", std::string(10 << 20, 'x'));
  // Zero and negative lengths count as the largest upload, 33558656 bytes: expected is twice that,
  // plus the executable's size, plus 2 MiB.
  EXPECT_EQ(m->RequiredSpace(0).value(), 2 * 33558656LL + (10 << 20) + (2 << 20));
  EXPECT_EQ(m->RequiredSpace(-1).value(), 2 * 33558656LL + (10 << 20) + (2 << 20));
  // For 1000 bytes: 2 × 1000 + 10 MiB + 2 MiB.
  EXPECT_EQ(m->RequiredSpace(1000).value(), 2000 + (10 << 20) + (2 << 20));
  // One byte above the largest upload is refused as an invalid package.
  EXPECT_TRUE(fixture::ErrorOf(m->RequiredSpace(33558657)).Is(kInvalidUpdatePackage));
  std::filesystem::remove(root_ + "/bin/inkrelayd");
  // Without the installed executable its size is unknown, which needs review.
  EXPECT_TRUE(fixture::ErrorOf(m->RequiredSpace(1000)).Is(kUpdateStateNeedsReview));
}

TEST_F(ManagerTest, ReplacePID) {
  const std::string record = root_ + "/run/receiver.pid";
  struct Case {
    std::string content;
    int expected, replacement;
    bool ok;
  };
  // Surrounding whitespace is accepted; a 1 as either PID, a different PID, a leading zero or 33
  // digits is refused and leaves the record unchanged.
  for (const Case& c :
       {Case{"123\n", 123, 456, true}, Case{" 123 ", 123, 456, true}, Case{"123\n", 1, 456, false},
        Case{"123\n", 123, 1, false}, Case{"124\n", 123, 456, false},
        Case{"0123\n", 123, 456, false}, Case{std::string(33, '1'), 123, 456, false}}) {
    SCOPED_TRACE(c.content);
    WriteFile(record, c.content);
    Error err = ReplacePID(fs_, root_, c.expected, c.replacement);
    EXPECT_EQ(!err, c.ok) << err;
    // Success always rewrites the record as the replacement followed by a newline.
    EXPECT_EQ(ReadFile(record), c.ok ? "456\n" : c.content);
    EXPECT_TRUE(!err || err.Is(kUpdateStateNeedsReview));
  }
  std::filesystem::remove(record);
  // A missing record comes back as kNotExist, not as a review error.
  EXPECT_TRUE(ReplacePID(fs_, root_, 123, 456).Is(base::kNotExist));
}

}  // namespace
}  // namespace inkrelay::selfupdate
