/*
 * Keeps the device awake through the kernel's timed wake lock, waits for a LAN address, and logs
 * periodic Wi-Fi and clock diagnostics. The holder task writes a request to the lock file and
 * rewrites it every RefreshEvery while its context lives; once the context ends, it writes the
 * name to the unlock file, and writePowerControl performs each of these writes. waitForLANIPv4 and
 * logDeviceDiagnostics both pace themselves on the injected clock's Sleep, which returns false
 * when the context ends. The diagnostic reads go through readTextFile and readUintFile, which turn
 * unreadable or malformed files into fixed fallbacks.
 */
#include "app/power_hold.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <span>

#include <fmt/format.h>

#include "base/time_text.h"
#include "base/text.h"
#include "platform/files.h"

namespace inkrelay::app {

using namespace std::chrono_literals;

namespace {

// The state and counter files are a few bytes; anything larger is not them.
constexpr int64_t kDiagnosticFileLimit = 4096;

// "<operation> <path>: <reason>" for a descriptor call, whose own error does
// not name the file.
base::Error controlError(const std::string& operation, const std::string& path,
                         const base::Error& err) {
  // When the error carries an errno, the reason is rebuilt from that number alone under the
  // operation and path; any other error is wrapped unchanged.
  int errnum = base::ErrnoOf(err);
  return base::Error::Wrap(operation + " " + path, errnum ? base::ErrnoError("", errnum) : err);
}

}  // namespace

wakeLockConfig defaultWakeLockConfig(const platform::DevicePaths& paths) {
  // The pid in the name keeps each process's lock distinct, and the 30 s renewals stay inside the
  // 90 s timeout, as holdWakeLock requires.
  return wakeLockConfig{
      .LockPath = paths.WakeLock,
      .UnlockPath = paths.WakeUnlock,
      .Name = "quillpost_receiver_" + std::to_string(::getpid()),
      .Timeout = 90s,
      .RefreshEvery = 30s,
  };
}

base::Error writePowerControl(platform::FileSystem& fs, const std::string& path,
                              const std::string& text) {
  // O_TRUNC without O_CREAT: the kernel's control files exist or the hold is
  // unavailable; never leave a stray regular file behind.
  auto fd = fs.Open(path, O_WRONLY | O_TRUNC, 0);
  if (!fd) return fd.error();
  // Owning the descriptor closes it on the write-failure return; the success path closes it
  // explicitly so that a close error is reported.
  platform::UniqueFd file(fs, *fd);
  std::string line = text + "\n";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  if (base::Error err = fs.Write(file.get(), bytes)) {
    return controlError("write", path, err);
  }
  if (base::Error err = file.Close()) return controlError("close", path, err);
  return {};
}

namespace {

void holdWakeLock(const base::Context& ctx, const base::Logger& log, platform::FileSystem& fs,
                  platform::Clock& clock, const wakeLockConfig& c) {
  // Requires 0 < RefreshEvery < Timeout, so each renewal lands before the previous request
  // expires; 90 s with 90 s is refused.
  if (c.Timeout <= 0ns || c.RefreshEvery <= 0ns || c.RefreshEvery >= c.Timeout) {
    log.Print("power hold unavailable: invalid timeout configuration");
    return;
  }
  // The timeout is written in nanoseconds, so 90 s becomes the name followed by 90000000000.
  const std::string request = c.Name + " " + std::to_string(c.Timeout.count());
  if (base::Error err = writePowerControl(fs, c.LockPath, request)) {
    log.Printf("power hold unavailable: {}", err.text());
    return;
  }
  log.Printf("power hold acquired: timed wake lock {} ({} timeout)", base::Quote(c.Name),
             base::FormatDuration(c.Timeout));
  // Sleep returns false once ctx ends, and that is the only exit from this loop that reaches the
  // release below.
  while (clock.Sleep(ctx, c.RefreshEvery)) {
    if (base::Error err = writePowerControl(fs, c.LockPath, request)) {
      // Without a release the lock lapses by itself once its timeout runs out.
      log.Printf("power hold refresh failed: {}", err.text());
      return;
    }
  }
  if (base::Error err = writePowerControl(fs, c.UnlockPath, c.Name)) {
    log.Printf("power hold release failed: {}", err.text());
  } else {
    log.Printf("power hold released: {}", base::Quote(c.Name));
  }
}

}  // namespace

std::unique_ptr<base::Task> startTimedWakeLock(const base::Context& ctx, const base::Logger& log,
                                               platform::FileSystem& fs, platform::Clock& clock,
                                               wakeLockConfig config) {
  // ctx and config are copied into the task, while log, fs and clock are kept as pointers, so
  // those three must outlive it.
  return std::make_unique<base::Task>(
      [ctx, log = &log, fs = &fs, clock = &clock, config = std::move(config)] {
        holdWakeLock(ctx, *log, *fs, *clock, config);
      });
}

base::Error waitForLANIPv4(const base::Context& ctx, platform::Clock& clock,
                           std::chrono::nanoseconds longest, std::chrono::nanoseconds poll,
                           const LANDetector& detect) {
  // A non-positive limit skips the wait without ever calling the detector.
  if (longest <= 0ns) return {};
  if (poll <= 0ns) poll = 500ms;
  const auto giveUp = clock.Steady() + longest;
  base::Error lastErr;
  for (;;) {
    auto found = detect();
    if (found && !found->empty()) return {};
    // An empty list clears the earlier error, so the timeout message names a cause only if the
    // last poll failed.
    lastErr = found ? base::Error() : found.error();
    // Each sleep is cut to the time left. With 25 s and a 10 s poll, detection runs at 0, 10 and
    // 20 s, the last sleep lasts 5 s, and the deadline check below ends the wait without a fourth
    // call.
    auto wait = std::min<std::chrono::nanoseconds>(poll, giveUp - clock.Steady());
    // A negative remainder is clamped to zero; a false Sleep means ctx ended, and the context's
    // error is returned.
    if (!clock.Sleep(ctx, std::max<std::chrono::nanoseconds>(wait, 0ns))) return ctx.Err();
    if (clock.Steady() >= giveUp) {
      if (lastErr) return base::Error::Wrap("detect LAN address", lastErr);
      return base::Error::Text("no usable LAN IPv4 address found after waiting for Wi-Fi");
    }
  }
}

std::string readTextFile(platform::FileSystem& fs, const std::string& path) {
  auto content = platform::readFileBounded(fs, path, kDiagnosticFileLimit);
  // When the bounded read fails, the result is the word unavailable; a file holding only white
  // space reads as empty.
  if (!content) return "unavailable";
  const std::string& s = *content;
  const char* space = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

uint64_t readUintFile(platform::FileSystem& fs, const std::string& path) {
  std::string text = readTextFile(fs, path);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both fallbacks from readTextFile fail to parse here, as does any trailing text, and all of
  // them give 0; the trim in readTextFile lets a value ending in a newline parse.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string diagnosticLine(bool active, const DiagnosticSample& previous,
                           const DiagnosticSample& current, const std::string& operstate,
                           const std::string& carrier) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto awakeGap = duration_cast<milliseconds>(current.awake - previous.awake).count();
  auto wallGap = duration_cast<milliseconds>(current.wall - previous.wall).count();
  // Suspend is the wall gap minus the awake gap, floored at 0: 615 s of wall time with 15 s awake
  // gives 600000.
  auto suspend = std::max<int64_t>(
      duration_cast<milliseconds>((current.wall - previous.wall) - (current.awake - previous.awake))
          .count(),
      0);
  // A counter that went down gives a delta of 0 rather than wrapping the unsigned subtraction.
  uint64_t rxDelta = current.rx >= previous.rx ? current.rx - previous.rx : 0;
  uint64_t txDelta = current.tx >= previous.tx ? current.tx - previous.tx : 0;
  return fmt::format(
      "diagnostic active={} wall_gap_ms={} awake_gap_ms={} possible_suspend_ms={} "
      "wifi_operstate={} wifi_carrier={} rx_bytes={} rx_delta={} tx_bytes={} tx_delta={}",
      active, wallGap, awakeGap, suspend, base::Quote(operstate), base::Quote(carrier), current.rx,
      rxDelta, current.tx, txDelta);
}

void logDeviceDiagnostics(const base::Context& ctx, const base::Logger& log,
                          platform::FileSystem& fs, platform::Clock& clock,
                          const std::function<bool()>& active, const DiagnosticsConfig& config) {
  auto sample = [&] {
    return DiagnosticSample{clock.Now(), clock.Steady(),
                            readUintFile(fs, config.InterfaceDir + "/statistics/rx_bytes"),
                            readUintFile(fs, config.InterfaceDir + "/statistics/tx_bytes")};
  };
  // operstate and carrier are read when the line is written rather than kept in the sample, since
  // only the counters need a previous value.
  auto write = [&](const DiagnosticSample& previous, const DiagnosticSample& current) {
    log.Print(diagnosticLine(active(), previous, current,
                             readTextFile(fs, config.InterfaceDir + "/operstate"),
                             readTextFile(fs, config.InterfaceDir + "/carrier")));
  };
  DiagnosticSample previous = sample();
  // The first line compares the first sample with itself, so every gap and delta is 0.
  write(previous, previous);
  while (clock.Sleep(ctx, config.Every)) {
    DiagnosticSample current = sample();
    write(previous, current);
    previous = current;
  }
}

}  // namespace inkrelay::app
