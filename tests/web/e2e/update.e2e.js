// The update page in a real browser against a real receiver that updates
// itself: a test build trusting the test signing key, run from the device's
// install path in a private mount namespace. The release catalogue is served
// by the test itself; nothing leaves this machine.
//
//   node --test tests/web/e2e/update.e2e.js
//
// INKRELAYD names the receiver executable; INKRELAYD_UPDATE, the test build
// that updates itself (default: inkrelayd_update_old beside INKRELAYD).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash, createPrivateKey, createPublicKey, sign } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";
import { parseStatusFile, sandboxFlags } from "./receiver.js";

const binary = process.env.INKRELAYD;
if (!binary) throw new Error("set INKRELAYD to the inkrelayd executable");
const updating = process.env.INKRELAYD_UPDATE ?? join(dirname(binary), "inkrelayd_update_old");
const screenshotDir = process.env.WEB_SCREENSHOT_DIR ?? resolve(dirname(binary), "../../web-screenshots");
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
const PUBLIC_ORIGIN = "https://quillpost.example";

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };

// The test signing key: the receiver's test builds trust it, no release does.
const SEED = Buffer.from("inkrelay-test-only-signing-seed!");
const signingKey = createPrivateKey({
  key: Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), SEED]),
  format: "der",
  type: "pkcs8",
});
const publicKey = createPublicKey(signingKey).export({ format: "der", type: "spki" }).subarray(12);
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// A signed package of payload, as the receiver's format lays it out.
function updatePackage(payload, version, sequence) {
  const header = Buffer.from(
    JSON.stringify({
      protocol: "zrq-receiver-update/v1",
      product: "QuillPost",
      bootstrap: "receiver-binary/v1",
      target: "linux-armv7",
      version,
      sequence,
      keyId: sha256(publicKey),
      bytes: payload.length,
      sha256: sha256(payload),
    }),
  );
  const length = Buffer.alloc(4);
  length.writeUInt32BE(header.length);
  const signature = sign(null, Buffer.concat([Buffer.from("zrq-receiver-update/v1\0"), header]), signingKey);
  return Buffer.concat([Buffer.from("ZRQUPDATE1\n"), length, header, signature, payload]);
}

// The three files a USB installation leaves for executable at version.
function installationFiles(executable, version) {
  const exeDigest = sha256(executable);
  const inventory = JSON.stringify({
    Files: [{ Path: "bin/inkrelayd" }],
    PayloadVersion: version,
    Protocol: "zrq-receiver-payload/v1",
    ReceiverPath: "复制到Kobo根目录/.adds/inkrelay/bin/inkrelayd",
    ReceiverSha256: exeDigest,
    ReceiverVersion: version,
  });
  const receipt = JSON.stringify({
    Schema: 1,
    Product: "QuillPost",
    DeviceKey: "d".repeat(64),
    UpdatedUtc: "2025-06-01T08:00:00Z",
    Files: [
      { Relative: ".adds/inkrelay/bin/inkrelayd", Hash: exeDigest },
      { Relative: ".adds/inkrelay/documentation/receiver-payload.json", Hash: sha256(inventory) },
    ],
  });
  return { inventory, receipt };
}

// Runs the receiver from the install path as the launcher does. Once it
// serves, the installed files become those of a small stand-in: a sanitizer
// build is larger than the 32 MiB an installed executable may have, and the
// page's test needs only a receiver that stages and accepts an update.
// An executable header of this machine over filler: it passes the receiver's
// checks for a payload, but it cannot run.
async function standIn() {
  return Buffer.concat([(await readFile(updating)).subarray(0, 64), Buffer.alloc(200000, 0x78)]);
}

const NAMESPACE_SCRIPT = `
prepared=$1
status=$2
shift 2
mount -t tmpfs -o mode=0755 inkrelay-web-update /mnt
mkdir -p /mnt/onboard/.adds
cp -a "$prepared/install" /mnt/onboard/.adds/inkrelay
root=/mnt/onboard/.adds/inkrelay
"$root/bin/inkrelayd" "$@" &
pid=$!
echo $pid > "$root/run/receiver.pid"
while [ ! -s "$status" ] && kill -0 $pid 2>/dev/null; do sleep 0.05; done
for f in bin/inkrelayd documentation/receiver-payload.json install-receipt.json; do
  cp "$prepared/small/$f" "$root/$f.new" && mv "$root/$f.new" "$root/$f"
done
wait $pid
`;

// A receiver started as the launcher starts it, from the install path.
async function startUpdatingReceiver(dir) {
  const prepared = join(dir, "prepared");
  const lay = async (base, executable) => {
    await mkdir(join(base, "bin"), { recursive: true });
    await mkdir(join(base, "documentation"), { recursive: true });
    await mkdir(join(base, "run"), { recursive: true });
    await writeFile(join(base, "bin", "inkrelayd"), executable, { mode: 0o755 });
    const files = installationFiles(executable, "0.4.21");
    await writeFile(join(base, "documentation", "receiver-payload.json"), files.inventory);
    await writeFile(join(base, "install-receipt.json"), files.receipt);
  };
  await lay(join(prepared, "install"), await readFile(updating));
  await lay(join(prepared, "small"), await standIn());

  const sessionFile = join(dir, "run", "session.json");
  const statusFile = join(dir, "run", "status.txt");
  const args = [
    "-keep-receiving",
    "-self-update-bootstrap", "receiver-binary/v1",
    ...sandboxFlags(dir),
  ];
  const child = spawn("unshare", ["--mount", "--propagation", "private", "--", "sh", "-eu", "-c", NAMESPACE_SCRIPT, "sh", prepared, statusFile, ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stdout.on("data", (chunk) => (log += chunk));
  child.stderr.on("data", (chunk) => (log += chunk));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const deadline = Date.now() + 30000;
  for (;;) {
    const status = parseStatusFile(await readFile(statusFile, "utf8").catch(() => ""));
    if (status.LOCAL_PAGE_URL && status.TICKET) return { pageUrl: status.LOCAL_PAGE_URL, sessionFile, exited, get log() { return log; } };
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`receiver did not start:\n${log}`);
    await sleep(50);
  }
}

// Why the test cannot run here, or false.
function cannotRun() {
  if (!existsSync(updating)) return `no self-updating test build at ${updating}`;
  if (!namespacesAvailable()) return "needs root for a private mount namespace";
  return false;
}

function namespacesAvailable() {
  return spawnSync("unshare", ["--mount", "--propagation", "private", "--", "true"]).status === 0;
}

let context;
let profileDir;
let dir;

before(async () => {
  profileDir = await mkdtemp(join(tmpdir(), "inkrelay-chromium-"));
  dir = await mkdtemp(join(tmpdir(), "inkrelay-web-update-"));
  await mkdir(screenshotDir, { recursive: true });
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    viewport: PHONE,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await context?.close();
  await rm(profileDir, { recursive: true, force: true });
  await rm(dir, { recursive: true, force: true });
});

async function screenshot(page, name, viewport) {
  await page.setViewportSize(viewport);
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true });
}

describe("receiver update page", () => {
  test("opened from the transfer page, it finds a release, uploads a signed package and starts the update",
    { timeout: 180000, skip: cannotRun() },
    async () => {
      const receiver = await startUpdatingReceiver(dir);
      try {
        // The receiver installs it and, since it cannot run, puts the previous
        // files back; what happens after the page's last answer is the update
        // runtime's own test.
        const pkg = updatePackage(Buffer.concat([await standIn(), Buffer.from("0.5.0")]), "0.5.0", 4);
        const packagePath = join(dir, "inkrelay-0.5.0.zrqu");
        await writeFile(packagePath, pkg);
        await context.route(`${PUBLIC_ORIGIN}/receiver-updates/latest.json`, (route) =>
          route.fulfill({
            contentType: "application/json",
            headers: { "Access-Control-Allow-Origin": "*" },
            body: JSON.stringify({
              protocol: "zrq-receiver-update-catalog/v1",
              version: "0.5.0",
              bytes: pkg.length,
              url: `${PUBLIC_ORIGIN}/receiver-updates/inkrelay-0.5.0.zrqu`,
            }),
          }),
        );

        const transfer = await context.newPage();
        await transfer.goto(receiver.pageUrl);
        const [page] = await Promise.all([context.waitForEvent("page"), transfer.click("#receiver-update-link")]);
        const problems = [];
        page.on("pageerror", (error) => problems.push(error.message));
        await page.waitForLoadState();
        assert.equal(await page.title(), "更新 Kobo 接收器");
        await page.locator("#update-status", { hasText: "可以检查更新" }).waitFor();
        assert.equal(await page.textContent("#update-current"), "当前接收器：0.4.21");
        await screenshot(page, "update-phone-idle", PHONE);
        await screenshot(page, "update-desktop-idle", DESKTOP);

        await page.click("#update-check");
        await page.locator("#update-download", { hasText: "更新到 0.5.0" }).waitFor();
        assert.equal(
          await page.textContent("#update-status"),
          "发现接收器 0.5.0。点击后会完成下载、校验和更新，期间短暂断开连接。不更新也可继续传书。",
        );
        await screenshot(page, "update-phone-release-found", PHONE);

        // The package the user already has, with its upload progress watched.
        await page.evaluate(() => {
          window.seen = { statuses: [], progress: [] };
          const status = document.getElementById("update-status");
          const bar = document.getElementById("update-progress");
          new MutationObserver(() => window.seen.statuses.push(status.textContent)).observe(status, { childList: true, characterData: true, subtree: true });
          new MutationObserver(() => window.seen.progress.push(bar.getAttribute("value"))).observe(bar, { attributes: true, attributeFilter: ["value"] });
        });
        await page.setInputFiles("#update-file", packagePath);
        await page.locator("#update-apply", { hasText: "继续更新到 0.5.0" }).waitFor();
        assert.equal(await page.textContent("#update-status"), "更新包已校验，目标版本 0.5.0。更新时会短暂断开连接。");
        const seen = await page.evaluate(() => window.seen);
        assert.equal(seen.statuses[0], "正在发送更新包到 Kobo…");
        assert.ok(seen.statuses.includes("正在校验更新包…"), JSON.stringify(seen.statuses));
        assert.ok(seen.progress.some((value) => Number(value) === 100), JSON.stringify(seen.progress));
        assert.equal(await page.locator("#update-download").isHidden(), true);
        assert.equal(await page.locator("#update-cancel").isVisible(), true);
        await screenshot(page, "update-phone-prepared", PHONE);
        await screenshot(page, "update-desktop-prepared", DESKTOP);

        await page.click("#update-apply");
        await page.locator("#update-reconnect").waitFor();
        assert.equal(await page.textContent("#update-status"), "更新正在进行，尚未确认成功。重新连接后请核对版本是否为 0.5.0。");
        assert.equal(await page.textContent("#update-current"), "上次读取版本：0.4.21（更新结果待确认）");
        for (const id of ["#update-check", "#update-apply", "#update-cancel", "#update-download"]) {
          assert.equal(await page.locator(id).isHidden(), true, id);
        }
        assert.equal(await page.locator("#update-file").isDisabled(), true);
        await screenshot(page, "update-phone-restarting", PHONE);
        await screenshot(page, "update-desktop-restarting", DESKTOP);
        assert.deepEqual(problems, []);

        // The receiver hands over to the updater and ends.
        await Promise.race([receiver.exited, sleep(120000)]);
        assert.match(receiver.log, /receiver update accepted; draining current process/);
        assert.match(receiver.log, /receiver update result: /);
        await page.close();
        await transfer.close();
      } catch (error) {
        error.message += `\n--- receiver log ---\n${receiver.log}`;
        throw error;
      }
    });
});
