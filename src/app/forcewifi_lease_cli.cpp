/*
 * Runs one named step on a ForceWifiLease for the menu's scripts and turns its outcome into an
 * exit status: 0, 1 for a predicate that does not hold, or 2 for any failure.
 * runForceWifiLeaseAction looks the exact name up in a table built once by actions(), runs the
 * entry, and on an error writes the failure prefix and the error text to err. The lease enforces
 * its own phase order. This file adds only prepare's refusal to take over a marker that already
 * exists, and show's habit of reporting any marker state without failing.
 */
#include "app/forcewifi_lease_cli.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <string_view>

#include "base/text.h"
#include "platform/filesystem.h"
#include "platform/random.h"

namespace inkrelay::app {

using base::Error;
using base::Fail;
using base::Result;
using forcewifi::ForceWifiLease;

namespace {

constexpr std::string_view kFailurePrefix = "ForceWifi 租约操作失败：";
constexpr std::string_view kUnknownAction = "未知的 ForceWifi 租约动作 ";

// Exit statuses the menu's scripts test.
constexpr int kExitTrue = 0;
constexpr int kExitFalse = 1;
// Failure gets 2 rather than 1 so a script can tell a failed step from a predicate that does not
// hold.
constexpr int kExitFailure = 2;

// prepare refuses to start over a lease left by an earlier session.
constexpr std::string_view kPrepared = "ForceWifi 租约已准备；原始状态：{}。";
constexpr std::string_view kPrepareUnreadable =
    "已有 ForceWifi 租约无法安全读取；请通过 USB 检查：";
constexpr std::string_view kPrepareOverActive = "上一次会话仍保留 Wi-Fi 保活；请先完成传书并导入";
constexpr std::string_view kPrepareOverPrepared =
    "无线传书正在准备，或上一次开启没有完成；请先完成传书并导入";
constexpr std::string_view kPrepareOverRestoring =
    "上一次会话正在恢复 Wi-Fi 设置；请先重试完成传书并导入";
constexpr std::string_view kPrepareOverUnknown =
    "已有状态未知的 ForceWifi 租约 {}；请通过 USB 检查";
constexpr std::string_view kMarkedActive = "本次 Wi-Fi 保活已经生效。";
constexpr std::string_view kFinalized = "本次 Wi-Fi 保活基线已经恢复。";

constexpr std::string_view kShowNoMarker =
    "找不到本次 Wi-Fi 恢复记录。为避免误改设置，操作已停止；请通过 USB 检查安装和运行目录。";
constexpr std::string_view kShowUnreadable =
    "本次 Wi-Fi 恢复记录已损坏或无法读取。操作已安全停止；请通过 USB 保留记录并检查。";
constexpr std::string_view kShowPrepared =
    "已保存原始 Wi-Fi 保活状态（{}），但尚未确认开启成功。请点击“完成传书并导入”恢复。";
constexpr std::string_view kShowActive =
    "本次 Wi-Fi 保活仍在生效（原始状态：{}）。文件接收结束后请点击“完成传书并导入”。";
constexpr std::string_view kShowRestoring =
    "本次 Wi-Fi 保活恢复尚未完成（原始状态：{}）。请重试“完成传书并导入”；仍失败时连接 USB 检查。";
constexpr std::string_view kShowUnknown =
    "本次 Wi-Fi 恢复记录状态未知。操作已安全停止；请通过 USB 检查。";

using Action = std::function<Result<int>(ForceWifiLease&, std::ostream&)>;

// One line on the lease's state for the user; a broken marker is reported, not an error.
Result<int> show(ForceWifiLease& lease, std::ostream& out) {
  // A missing or unreadable marker and an unknown phase are printed as messages, and show still
  // exits 0.
  auto m = lease.ReadMarker();
  if (!m) {
    out << (m.error().Is(forcewifi::kMarkerNotFound) ? kShowNoMarker : kShowUnreadable) << '\n';
  } else if (m->Phase == forcewifi::kPhasePrepared) {
    out << fmt::format(fmt::runtime(kShowPrepared), m->Original) << '\n';
  } else if (m->Phase == forcewifi::kPhaseActive) {
    out << fmt::format(fmt::runtime(kShowActive), m->Original) << '\n';
  } else if (m->Phase == forcewifi::kPhaseRestoring) {
    out << fmt::format(fmt::runtime(kShowRestoring), m->Original) << '\n';
  } else {
    out << kShowUnknown << '\n';
  }
  return kExitTrue;
}

// Unlike Prepare itself, the menu's start never resumes an earlier lease: the
// user must finish that session first.
Result<int> prepare(ForceWifiLease& lease, std::ostream& out) {
  auto existing = lease.ReadMarker();
  // Only a marker that is not found lets Prepare run. Any other read error fails with the error
  // text appended to the unreadable-marker message.
  if (!existing) {
    if (!existing.error().Is(forcewifi::kMarkerNotFound)) {
      return Fail(Error::Text(std::string(kPrepareUnreadable) + existing.error().text()));
    }
    auto m = lease.Prepare();
    if (!m) return Fail(m.error());
    out << fmt::format(fmt::runtime(kPrepared), m->Original) << '\n';
    return kExitTrue;
  }
  const std::string& phase = existing->Phase;
  // Each known phase has its own refusal; none calls Prepare, so an existing marker is never
  // overwritten here.
  if (phase == forcewifi::kPhaseActive) return Fail(Error::Text(std::string(kPrepareOverActive)));
  if (phase == forcewifi::kPhasePrepared) {
    return Fail(Error::Text(std::string(kPrepareOverPrepared)));
  }
  if (phase == forcewifi::kPhaseRestoring) {
    return Fail(Error::Text(std::string(kPrepareOverRestoring)));
  }
  // An unknown phase is quoted, so odd characters show escaped in the message.
  return Fail(Error::Text(fmt::format(fmt::runtime(kPrepareOverUnknown), base::Quote(phase))));
}

Result<int> markActive(ForceWifiLease& lease, std::ostream& out) {
  auto m = lease.MarkActive();
  if (!m) return Fail(m.error());
  out << kMarkedActive << '\n';
  return kExitTrue;
}

// Success prints nothing; the caller sees only exit 0.
Result<int> beginFinish(ForceWifiLease& lease, std::ostream&) {
  auto m = lease.BeginFinish();
  if (!m) return Fail(m.error());
  return kExitTrue;
}

// The predicates print nothing: a script tests the exit status alone.
Result<int> predicate(Result<bool> holds) {
  // An error from the lease check wins over true or false, so the script gets 2.
  if (!holds) return Fail(holds.error());
  return *holds ? kExitTrue : kExitFalse;
}

Result<int> finalize(ForceWifiLease& lease, std::ostream& out) {
  // Finalize returns a plain Error that is truthy on failure, unlike the Result the other steps
  // return.
  if (Error err = lease.Finalize()) return Fail(err);
  out << kFinalized << '\n';
  return kExitTrue;
}

// Built once, on first use, as a function-local static. The lookup is exact and case-sensitive, so
// "Show" is not found.
const std::map<std::string, Action, std::less<>>& actions() {
  static const std::map<std::string, Action, std::less<>> table{
      {"show", show},
      {"prepare", prepare},
      {"mark-active", markActive},
      {"begin-finish", beginFinish},
      {"original-is-true",
       [](ForceWifiLease& l, std::ostream&) { return predicate(l.OriginalIsTrue()); }},
      {"original-is-false",
       [](ForceWifiLease& l, std::ostream&) { return predicate(l.OriginalIsFalse()); }},
      {"finalize", finalize},
  };
  return table;
}

}  // namespace

int runForceWifiLeaseAction(const std::string& action, ForceWifiLease& lease, std::ostream& out,
                            std::ostream& err) {
  // The status starts as the unknown-action failure, so an unmatched name takes the same error
  // path as a failed step. For example, "finish\n" writes the prefix plus the quoted
  // "\"finish\\n\"" to err and returns 2.
  Result<int> status = Fail(Error::Text(std::string(kUnknownAction) + base::Quote(action)));
  auto it = actions().find(action);
  if (it != actions().end()) status = it->second(lease, out);
  if (!status) {
    err << kFailurePrefix << status.error().text() << '\n';
    return kExitFailure;
  }
  // The output is flushed before the status goes back, so a script reading out sees the line once
  // the status returns.
  out.flush();
  return *status;
}

}  // namespace inkrelay::app
