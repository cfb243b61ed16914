// Runs a real receiver on loopback for the browser tests: fresh directories
// per receiver, the page link read from its status file.
import { spawn } from "node:child_process";
import { mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

// The key=value lines of a receiver status file.
export function parseStatusFile(text) {
  const values = {};
  for (const line of text.split("\n")) {
    const at = line.indexOf("=");
    if (at > 0) values[line.slice(0, at)] = line.slice(at + 1);
  }
  return values;
}

// The flags that keep a receiver's files under dir (the library in library/,
// session and status files in run/) and serve it on loopback.
export function sandboxFlags(dir) {
  return [
    "-listen", "127.0.0.1:0",
    "-advertise-host", "127.0.0.1",
    "-upload-dir", join(dir, "staging"),
    "-library-dir", join(dir, "library"),
    "-session-file", join(dir, "run", "session.json"),
    "-status-file", join(dir, "run", "status.txt"),
    "-pairing-image-file", join(dir, "run", "pairing.png"),
    "-device-identity-file", join(dir, "device-identity.json"),
    "-device-id-file", join(dir, "device-id"),
    "-pairing-sequence-file", join(dir, "pairing-sequence.json"),
    "-device-version-file", join(dir, "version"),
    "-device-model", "Kobo Clara BW",
  ];
}

// `dir` keeps the receiver's files (and so its device identity) in a
// directory of the caller's, left in place on stop; `extraArgs` and `env` are
// added to its command line and environment.
export async function startReceiver(binary, { maxBytes, keepReceiving = false, completionGrace = "5s", dir: keptDir, extraArgs = [], env } = {}) {
  const dir = keptDir ?? (await mkdtemp(join(tmpdir(), "inkrelay-web-")));
  const library = join(dir, "library");
  const statusFile = join(dir, "run", "status.txt");
  const args = [...sandboxFlags(dir), "-completion-grace", completionGrace];
  if (maxBytes !== undefined) args.push("-max-bytes", String(maxBytes));
  if (keepReceiving) args.push("-keep-receiving");
  args.push(...extraArgs);

  const child = spawn(binary, args, { stdio: ["ignore", "pipe", "pipe"], env: env ? { ...process.env, ...env } : process.env });
  let log = "";
  child.stdout.on("data", (chunk) => (log += chunk));
  child.stderr.on("data", (chunk) => (log += chunk));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  let running = true;
  exited.then(() => (running = false));

  const receiver = {
    dir,
    library,
    child,
    get log() {
      return log;
    },
    get running() {
      return running;
    },
    exited,
    async libraryFiles() {
      return (await readdir(library)).sort();
    },
    // Stops the receiver if it still runs and removes its directories.
    async stop() {
      if (running) {
        child.kill("SIGCONT");
        child.kill("SIGTERM");
        const result = await Promise.race([exited, sleep(15000, "timeout")]);
        if (result === "timeout") {
          child.kill("SIGKILL");
          await exited;
        }
      }
      if (!keptDir) await rm(dir, { recursive: true, force: true });
    },
  };

  const deadline = Date.now() + 30000;
  for (;;) {
    const status = parseStatusFile(await readFile(statusFile, "utf8").catch(() => ""));
    if (status.LOCAL_PAGE_URL && status.TICKET && status.LOCAL_URL) {
      return Object.assign(receiver, { pageUrl: status.LOCAL_PAGE_URL, localUrl: status.LOCAL_URL, ticket: status.TICKET });
    }
    if (!running || Date.now() > deadline) {
      await receiver.stop();
      throw new Error(`receiver did not start:\n${log}`);
    }
    await sleep(50);
  }
}
