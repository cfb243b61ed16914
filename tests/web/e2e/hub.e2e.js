// The public site's pages in a real browser, the way a browser on the
// internet meets them: the hub serves them over HTTPS under the public host
// (Chromium maps that name to the hub on loopback and treats the hub's
// address as public, the receiver's as private), the receiver pairs with
// the hub, and the books reach the library through the local page's window.
//
//   INKRELAYD=... INKRELAY_HUB=... node --test tests/web/e2e/hub.e2e.js
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";

import { startReceiver } from "./receiver.js";

const binary = process.env.INKRELAYD;
const hubBinary = process.env.INKRELAY_HUB;
if (!binary || !hubBinary) throw new Error("set INKRELAYD and INKRELAY_HUB to the executables");
const buildDir = resolve(dirname(hubBinary), "../..");
const screenshotDir = process.env.WEB_SCREENSHOT_DIR ?? join(buildDir, "web-screenshots");
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };

// The public host the build's pages trust.
async function publicHost() {
  const cache = await readFile(join(buildDir, "CMakeCache.txt"), "utf8");
  const match = /^INKRELAY_PUBLIC_HOST:STRING=(.+)$/m.exec(cache);
  return match ? match[1].trim() : "quillpost.example";
}

let dir;
let host;
let hub;
let deviceDir;
let profileDir;
let fixtures;

// A CA and a certificate for the public host and 127.0.0.1, made at run time.
function makeCertificates(into, name) {
  const run = (...args) => execFileSync("openssl", args, { stdio: "pipe" });
  run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=inkrelay test CA",
    "-keyout", join(into, "ca-key.pem"), "-out", join(into, "ca.pem"));
  run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", `/CN=${name}`,
    "-keyout", join(into, "hub-key.pem"), "-out", join(into, "hub.csr"));
  return writeFile(join(into, "ext.cnf"), `subjectAltName=DNS:${name},IP:127.0.0.1\n`).then(() =>
    run("x509", "-req", "-in", join(into, "hub.csr"), "-CA", join(into, "ca.pem"), "-CAkey", join(into, "ca-key.pem"), "-CAcreateserial",
      "-days", "2", "-extfile", join(into, "ext.cnf"), "-out", join(into, "hub-cert.pem")));
}

async function startHub() {
  const child = spawn(hubBinary, [
    "-listen", "127.0.0.1:0",
    "-db", join(dir, "hub.db"),
    "-tls-cert", join(dir, "hub-cert.pem"),
    "-tls-key", join(dir, "hub-key.pem"),
    "-public-origin", `https://${host}`,
  ], { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stdout.on("data", (c) => (log += c));
  child.stderr.on("data", (c) => (log += c));
  const exited = new Promise((done) => child.once("exit", done));
  for (let waited = 0; ; waited += 50) {
    const m = /serving https:\/\/127\.0\.0\.1:([0-9]+)/.exec(log);
    if (m) return { child, port: Number(m[1]), exited, get log() { return log; } };
    if (waited > 30000 || child.exitCode !== null) throw new Error(`hub did not start:\n${log}`);
    await sleep(50);
  }
}

before(async () => {
  dir = await mkdtemp(join(tmpdir(), "inkrelay-hub-web-"));
  deviceDir = join(dir, "device");
  profileDir = join(dir, "chromium");
  fixtures = join(dir, "books");
  await Promise.all([mkdir(deviceDir), mkdir(profileDir), mkdir(fixtures), mkdir(screenshotDir, { recursive: true })]);
  host = await publicHost();
  await makeCertificates(dir, host);
  hub = await startHub();
});

after(async () => {
  if (hub && hub.child.exitCode === null) {
    hub.child.kill("SIGTERM");
    await hub.exited;
  }
  await rm(dir, { recursive: true, force: true });
});

// The device: a receiver with the same identity every time, reporting to the hub.
async function startDevice(options = {}) {
  const receiver = await startReceiver(binary, {
    dir: deviceDir,
    extraArgs: ["-pairing-endpoint", `https://127.0.0.1:${hub.port}`],
    env: { SSL_CERT_FILE: join(dir, "ca.pem") },
    ...options,
  });
  for (let waited = 0; !receiver.log.includes("pairing: online"); waited += 50) {
    if (waited > 60000 || !receiver.running) {
      await receiver.stop();
      throw new Error(`receiver did not come online:\n${receiver.log}\n${hub.log}`);
    }
    await sleep(50);
  }
  return receiver;
}

// What the e-ink dialog prints: the menu's connection-display command.
function connectionDisplay() {
  return execFileSync(binary, ["-connection-display", "-session-file", join(deviceDir, "run", "session.json"), "-pairing-image-file", join(deviceDir, "run", "add-code.png")], { encoding: "utf8" });
}

// The link the dialog's QR code holds, asked of the receiver's control socket
// as the connection-display command asks for it.
async function pairingLink(receiver) {
  const digest = createHash("sha256").update(receiver.ticket).digest("hex").slice(0, 24);
  const reply = await new Promise((done, fail) => {
    const req = http.request({ socketPath: `/tmp/zrq-ctl-${digest}/s`, path: "/api/device/adding-code", method: "POST", headers: { Host: "zrq-control", Authorization: `Bearer ${receiver.ticket}` } }, (res) => {
      let body = "";
      res.on("data", (c) => (body += c));
      res.on("end", () => done(JSON.parse(body)));
    });
    req.on("error", fail);
    req.end();
  });
  // The device reports to the hub's loopback address; the browser reaches the same hub under the public name.
  const link = new URL(reply.pairUrl);
  assert.equal(link.pathname, "/pairing/");
  assert.match(link.hash, /^#pair=[A-Za-z0-9_-]{43}$/);
  return `https://${host}/pairing/${link.hash}`;
}

// A browser session: Chromium maps the public host to the hub, and sees the
// hub's address as public and the receiver's as private.
async function browserSession(receiverPort) {
  const spaces = [`127.0.0.1:${hub.port}=public`];
  if (receiverPort) spaces.push(`127.0.0.1:${receiverPort}=private`);
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    viewport: PHONE,
    ignoreHTTPSErrors: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      `--host-resolver-rules=MAP ${host} 127.0.0.1:${hub.port}`,
      `--ip-address-space-overrides=${spaces.join(",")}`,
    ],
  });
  const requests = [];
  context.on("request", (r) => requests.push(r.url()));
  return { context, requests };
}

async function openBooks(context, path = "/") {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(`https://${host}${path}`);
  return { page, problems };
}

async function shoot(page, name) {
  for (const [size, viewport] of [["phone", PHONE], ["desktop", DESKTOP]]) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: join(screenshotDir, `hub-${name}-${size}.png`), fullPage: true });
  }
  await page.setViewportSize(PHONE);
}

async function book(name, size) {
  const path = join(fixtures, name);
  await writeFile(path, Buffer.alloc(size, name));
  return path;
}

const states = (page) => page.locator("#book-list .queue-state").allTextContents();

// Chooses books, sends them, and waits for the local page's window to hand them over.
async function send(context, page, files) {
  await page.setInputFiles("#book-file", files);
  const popup = context.waitForEvent("page");
  await page.click("#send");
  const local = await popup;
  await page.locator("#book-file:not([disabled])").waitFor();
  return local;
}

test("a phone adds the device by code, hands two books over, and finds it again later; the QR link does the same", async () => {
  const receiver = await startDevice({ keepReceiving: true });
  try {
    const printed = connectionDisplay();
    assert.ok(printed.includes(`电脑：打开 ${host}`), printed);
    const code = /添加码：([0-9]{6})/.exec(printed)[1];

    const first = await browserSession(new URL(receiver.localUrl).port);
    try {
      const { page, problems } = await openBooks(first.context);
      assert.equal(await page.title(), "传书到 Kobo");
      await shoot(page, "01-first-visit");
      await page.fill("#code-input", "000000");
      await page.click("#code-add");
      await page.waitForFunction(() => {
        const text = document.getElementById("target-status").textContent;
        return text !== "" && text !== "正在添加……" && !text.startsWith("先添加一台 Kobo");
      });
      assert.equal(await page.locator(".device-row").count(), 0);
      await shoot(page, "02-wrong-code");

      await page.fill("#code-input", code);
      await page.click("#code-add");
      await page.locator(".device-state", { hasText: "在线" }).waitFor();
      assert.match(await page.textContent(".device-pick"), /Kobo Clara BW/);
      await shoot(page, "03-device-added");

      const local = await send(first.context, page, [await book("第一本.epub", 120000), await book("Second.txt", 4000)]);
      assert.deepEqual(await states(page), ["已发布到 Kobo", "已发布到 Kobo"], await page.textContent("#result"));
      assert.match(await page.textContent("#result"), /已发布 2 本/);
      assert.equal(await page.textContent("#progress-percent"), "100%");
      await shoot(page, "04-two-books-published");
      assert.deepEqual(await receiver.libraryFiles(), ["Second.txt", "第一本.epub"]);
      await local.close();

      // A reload keeps the device and the last end states, never the code.
      await page.reload();
      await page.locator("#book-list .queue-state", { hasText: "已发布到 Kobo" }).first().waitFor();
      await shoot(page, "05-after-reload");
      assert.deepEqual(problems, []);
      for (const url of first.requests) {
        assert.ok(!url.includes(code), `the code is in ${url}`);
        assert.ok(!url.includes(receiver.ticket) || url.startsWith(receiver.localUrl), `the ticket is in ${url}`);
        assert.ok(url.startsWith(`https://${host}/`) || url.startsWith(receiver.localUrl), `a third party was asked: ${url}`);
      }
    } finally {
      await first.context.close();
    }

    // Later: a new browser session finds the device without a code.
    const second = await browserSession(new URL(receiver.localUrl).port);
    try {
      const { page } = await openBooks(second.context);
      await page.locator(".device-state", { hasText: "在线" }).waitFor();
      await shoot(page, "06-second-session");
      await send(second.context, page, [await book("third.epub", 3000)]);
      assert.deepEqual(await states(page), ["已发布到 Kobo"]);
      assert.ok((await receiver.libraryFiles()).includes("third.epub"));

      // Forgetting the device: gone from the list and from the hub.
      await page.click(".device-forget");
      await page.locator(".device-row").waitFor({ state: "detached" });
      await shoot(page, "07-forgotten");
    } finally {
      await second.context.close();
    }

    // The QR link: a fresh invitation, opened as a phone's camera would.
    const link = await pairingLink(receiver);
    const third = await browserSession(new URL(receiver.localUrl).port);
    try {
      const page = await third.context.newPage();
      await page.goto(link);
      await page.waitForURL(`https://${host}/`);
      await page.locator(".device-state", { hasText: "在线" }).waitFor();
      await shoot(page, "08-added-by-link");
      await send(third.context, page, [await book("fourth.epub", 2000)]);
      assert.deepEqual(await states(page), ["已发布到 Kobo"]);
      assert.ok((await receiver.libraryFiles()).includes("fourth.epub"));
    } finally {
      await third.context.close();
    }
  } catch (error) {
    error.message += `\n--- receiver ---\n${receiver.log}\n--- hub ---\n${hub.log}`;
    throw error;
  } finally {
    await receiver.stop();
  }
});

test("refused books show the receiver's reason while the others publish; a stopped device says what to do", async () => {
  const receiver = await startDevice({ maxBytes: 50000 });
  try {
    const code = /添加码：([0-9]{6})/.exec(connectionDisplay())[1];
    const session = await browserSession(new URL(receiver.localUrl).port);
    try {
      const { page } = await openBooks(session.context);
      await page.fill("#code-input", code);
      await page.click("#code-add");
      await page.locator(".device-pick[aria-pressed=true] .device-state", { hasText: "在线" }).waitFor();
      await send(session.context, page, [await book("ok.epub", 1000), await book("huge.epub", 60000), await book("paper.pdf", 500), await book("ok2.txt", 700)]);
      assert.deepEqual(await states(page), [
        "已发布到 Kobo",
        "未发送：文件超过 Kobo 单文件接收上限 48.8 KiB。",
        "未发送：此文件类型不能直接发送到 Kobo，请先在网页完成转换。",
        "已发布到 Kobo",
      ]);
      await shoot(page, "09-refused-books");
      const library = await receiver.libraryFiles();
      assert.ok(library.includes("ok.epub") && library.includes("ok2.txt"), library.join(", "));
      assert.ok(!library.includes("huge.epub") && !library.includes("paper.pdf"), library.join(", "));

      // The device stops (its session closes after the batch); the page says so.
      await receiver.exited;
      await page.reload();
      await page.locator(".device-state", { hasText: "不在线" }).waitFor();
      assert.match(await page.textContent("#offline-text"), /无线传书（测试）· 开始无线传书/);
      assert.equal(await page.locator("#send").isDisabled(), true);
      await shoot(page, "10-device-offline");
    } finally {
      await session.context.close();
    }
  } finally {
    await receiver.stop();
  }
});
