// The transfer page in a real browser against a real receiver on loopback.
//
//   node --test tests/web/e2e/browser.e2e.js
//
// INKRELAYD names the receiver executable; WEB_SCREENSHOT_DIR, where the
// page's screenshots go (default: beside the executable's build tree).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFile, mkdir, mkdtemp, rm, writeFile, open } from "node:fs/promises";
import http from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { startReceiver } from "./receiver.js";

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, "../../../web");
const binary = process.env.INKRELAYD;
if (!binary) throw new Error("set INKRELAYD to the inkrelayd executable");
const screenshotDir = process.env.WEB_SCREENSHOT_DIR ?? resolve(dirname(binary), "../../web-screenshots");
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";

const PHONE = { width: 360, height: 780 };
// The phone the end states are shown on.
const PHONE_TALL = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 900 };

let context;
let profileDir;
let fixtures;

before(async () => {
  profileDir = await mkdtemp(join(tmpdir(), "inkrelay-chromium-"));
  fixtures = await mkdtemp(join(tmpdir(), "inkrelay-books-"));
  await mkdir(screenshotDir, { recursive: true });
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    viewport: PHONE,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

after(async () => {
  await context?.close();
  await rm(profileDir, { recursive: true, force: true });
  await rm(fixtures, { recursive: true, force: true });
});

// A book file with recognisable content.
async function book(name, size) {
  const path = join(fixtures, name);
  const line = Buffer.from(`${name} `);
  const body = Buffer.alloc(size);
  for (let at = 0; at < size; at += line.length) line.copy(body, at);
  await writeFile(path, body);
  return { path, name, body };
}

// A large file written sparsely: its bytes are zeros, and the disk stays free.
async function largeBook(name, size) {
  const path = join(fixtures, name);
  const handle = await open(path, "w");
  await handle.truncate(size);
  await handle.close();
  return { path, name };
}

async function withReceiver(options, body) {
  const receiver = await startReceiver(binary, options);
  try {
    await body(receiver);
  } catch (error) {
    error.message += `\n--- receiver log ---\n${receiver.log}`;
    throw error;
  } finally {
    await receiver.stop();
  }
}

async function openPage(url, viewport = PHONE) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  page.on("console", (message) => {
    if (message.type() === "error" && !/favicon/.test(message.text())) problems.push(message.text());
  });
  await page.goto(url);
  return { page, problems };
}

const rowStates = (page, list = "#local-list") => page.locator(`${list} .queue-state`).allTextContents();

// An end state as the phone's screen shows it, also copied to
// ISSUE_SCREENSHOT_DIR when that names a place outside the build tree. The
// copy is one 390×844 screen scrolled to the page's end, where the progress,
// the warning panel and the result line sit.
async function screenshotTo(page, name) {
  await screenshot(page, name, PHONE_TALL);
  if (process.env.ISSUE_SCREENSHOT_DIR) {
    await mkdir(process.env.ISSUE_SCREENSHOT_DIR, { recursive: true });
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.locator("#local-result").scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(process.env.ISSUE_SCREENSHOT_DIR, `${name}.png`) });
  }
}

async function screenshot(page, name, viewport) {
  await page.setViewportSize(viewport);
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true });
}

describe("manual mode", () => {
  test("three books are sent, published and announced with the closing message", async () => {
    const books = [await book("一.epub", 150000), await book("Two.txt", 3000), await book("three.cbz", 70000)];
    await withReceiver({ completionGrace: "5s" }, async (receiver) => {
      const { page, problems } = await openPage(receiver.pageUrl);
      assert.equal(await page.title(), "Kobo 本地传书");
      assert.equal(await page.locator("#local-send").isDisabled(), true);
      assert.equal(await page.locator("#receiver-update-link").isHidden(), true, "this receiver offers no updates");
      await screenshot(page, "manual-phone-idle", PHONE);
      await screenshot(page, "manual-desktop-idle", DESKTOP);
      await page.setViewportSize(PHONE);

      await page.setInputFiles("#local-file", books.map((b) => b.path));
      assert.deepEqual(await rowStates(page), ["等待发送", "等待发送", "等待发送"]);
      await page.click("#local-send");
      await page.locator("#local-send", { hasText: "已完成" }).or(page.locator(".queue-state", { hasText: "发送失败" })).waitFor();

      assert.deepEqual(await rowStates(page), ["已发布", "已发布", "已发布"], await page.textContent("#local-result"));
      assert.equal(
        await page.textContent("#local-result"),
        "全部完成：${fileCount} 个文件已安全放入 Kobo。文件接收将在约 ${delay} 秒后结束。请回到 Kobo，打开 NickelMenu 并点击“无线传书（测试）· 完成传书并导入”，恢复本次 Wi-Fi 策略并更新书库。".replace("${fileCount}", "3").replace("${delay}", "5"),
      );
      assert.equal(await page.textContent("#local-progress-percent"), "100%");
      assert.equal(await page.textContent("#local-progress-label"), "${fileCount} 个文件已发布到 Kobo".replace("${fileCount}", "3"));
      assert.equal(await page.locator("#local-file").isDisabled(), true, "a closing receiver takes no more files");
      await screenshot(page, "manual-phone-finished", PHONE);
      await screenshot(page, "manual-desktop-finished", DESKTOP);

      assert.deepEqual(await receiver.libraryFiles(), books.map((b) => b.name).sort());
      for (const b of books) assert.ok((await readFile(join(receiver.library, b.name))).equals(b.body), b.name);
      assert.deepEqual(problems, []);
      await page.close();
    });
  });

  test("a book the receiver refuses is marked failed and the batch is not completed", async () => {
    const books = [await book("a.epub", 1000), await book("b.epub", 5000), await book("c.epub", 1000)];
    await withReceiver({ maxBytes: 2000 }, async (receiver) => {
      const page = await context.newPage();
      // The page learns no size limit from this receiver, so the upload itself is refused.
      await page.route("**/api/status?*", async (route) => {
        const response = await route.fetch();
        const { maxBytes, ...rest } = await response.json();
        assert.equal(maxBytes, 2000);
        await route.fulfill({ response, json: rest });
      });
      const completions = [];
      page.on("request", (request) => {
        if (new URL(request.url()).pathname === "/api/session/complete") completions.push(request.url());
      });
      await page.goto(receiver.pageUrl);
      await page.setInputFiles("#local-file", books.map((b) => b.path));
      await page.click("#local-send");
      await page.locator("#local-list .queue-state", { hasText: "发送失败" }).waitFor();

      assert.deepEqual(await rowStates(page), ["已暂存", "发送失败", "等待发送"]);
      assert.equal(await page.textContent("#local-result"), "已接收 ${completed}/${totalFiles}，失败：${error.message}".replace("${completed}", "1").replace("${totalFiles}", "3").replace("${error.message}", "文件超过接收上限"));
      assert.equal(await page.locator("#local-send").isDisabled(), false, "the rest may be sent again");
      assert.deepEqual(completions, []);
      assert.deepEqual(await receiver.libraryFiles(), []);
      // The panel asks for the user's own decision: there is no public page here.
      assert.equal(
        await page.textContent("#legacy-finalize-text"),
        "已暂存的文件还没有放入书库。不再补发文件时，点击下方按钮发布；结束无线传输时，没有发布的文件不会保留。",
      );
      await screenshotTo(page, "manual-partial-failure-panel");
      await page.close();
    });
  });

  test("an upload the receiver stops reading is shown as stalled", { timeout: 90000 }, async () => {
    const big = await largeBook("big.epub", 64 * 1024 * 1024);
    const wrongType = await book("notes.pdf", 100);
    await withReceiver({}, async (receiver) => {
      const { page } = await openPage(receiver.pageUrl);
      // A first attempt loads the receiver status, which the page then keeps.
      await page.setInputFiles("#local-file", [wrongType.path]);
      await page.click("#local-send");
      await page.locator("#local-result", { hasText: "此文件类型不能直接发送到 Kobo，请先在网页完成转换。" }).waitFor();
      await page.click("#local-clear");
      await page.setInputFiles("#local-file", [big.path]);

      receiver.child.kill("SIGSTOP");
      try {
        await page.click("#local-send");
        await page.locator("#local-progress-label", { hasText: "连接暂时没有进展 ${fileName}（${fileNumber}/${totalFiles}）".replace("${fileName}", "big.epub").replace("${fileNumber}", "1").replace("${totalFiles}", "1") }).waitFor({ timeout: 30000 });
        assert.equal(await page.textContent("#local-progress-speed"), "连接停滞");
        assert.match(await page.textContent("#local-list .queue-state"), new RegExp(`^${"发送中 ${filePercent}%".replace("${filePercent}", "\\d+")}$`));
        await screenshot(page, "manual-phone-stalled", PHONE);
      } finally {
        receiver.child.kill("SIGCONT");
      }
      await page.close();
    });
  });
});

// Hides the receiver's size limit from the page, so that the receiver itself
// refuses the book that is too large: a failure in the middle of a batch.
async function hideSizeLimit(target) {
  await target.route("**/api/status?*", async (route) => {
    const response = await route.fetch();
    const { maxBytes, ...rest } = await response.json();
    await route.fulfill({ response, json: rest });
  });
}

// Heights of the page's visible controls, by what they are.
async function tapTargets(page) {
  return page.$$eval("button:not([hidden]), a:not([hidden]), label.picker", (nodes) =>
    nodes
      .filter((node) => node.offsetParent !== null)
      .map((node) => ({ what: node.getAttribute("aria-label") ?? node.textContent.trim(), height: node.getBoundingClientRect().height })),
  );
}

describe("batches that outlive a page", () => {
  test("a completion retried after a failure publishes only the staged book, not one queued since", { timeout: 60000 }, async () => {
    const books = [await book("staged.epub", 900)];
    await withReceiver({ keepReceiving: true }, async (receiver) => {
      const { page, problems } = await openPage(receiver.pageUrl, PHONE_TALL);
      // A book of the same name appears in the library before the first completion.
      let blocked = false;
      await page.route("**/api/session/complete?*", async (route) => {
        if (!blocked) {
          blocked = true;
          await writeFile(join(receiver.library, "staged.epub"), "another copy");
        }
        await route.continue();
      });
      await page.setInputFiles("#local-file", [books[0].path]);
      await page.click("#local-send");
      await page.locator("#local-result", { hasText: "整批发布失败" }).waitFor();
      assert.equal(await page.textContent("#local-progress-speed"), "发布失败");
      await rm(join(receiver.library, "staged.epub"));

      // Dropped beside the drop zone, the book joins the queue instead of replacing the page.
      const kept = await page.evaluate((text) => {
        const data = new DataTransfer();
        data.items.add(new File([text], "queued-later.epub"));
        const drop = new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true });
        document.querySelector("h1").dispatchEvent(drop);
        return drop.defaultPrevented;
      }, "x".repeat(700));
      assert.equal(kept, true);
      await page.click("#legacy-finalize-button");
      await page.locator("#local-progress-label", { hasText: "1 个文件已发布到 Kobo" }).waitFor();
      assert.deepEqual(await rowStates(page), ["已发布", "等待发送"]);
      assert.match(await page.textContent("#local-result"), /另有 1 个文件没有发送，仍留在队列中。$/);
      assert.deepEqual(await receiver.libraryFiles(), ["staged.epub"]);
      await screenshot(page, "completion-retry-labels-phone", PHONE_TALL);
      assert.equal(await page.textContent("#local-send"), "发送到 Kobo", "the book left over can go in a new batch");
      assert.deepEqual(problems.filter((text) => !text.includes("409 (Conflict)")), [], "only the refused completion is logged");
      await page.close();
    });
  });


  test("a completion without a reply is reported unconfirmed, and a retry confirms it", { timeout: 60000 }, async () => {
    const books = [await book("unanswered.epub", 900)];
    await withReceiver({ keepReceiving: true }, async (receiver) => {
      const { page } = await openPage(receiver.pageUrl, PHONE_TALL);
      let dropped = false;
      await page.route("**/api/session/complete?*", async (route) => {
        if (dropped) return route.continue();
        dropped = true;
        // The receiver publishes, and the reply never reaches the page.
        await route.fetch();
        await route.abort("connectionreset");
      });
      await page.setInputFiles("#local-file", [books[0].path]);
      await page.click("#local-send");
      await page.locator("#local-result", { hasText: "发布结果未确认" }).waitFor();
      assert.deepEqual(await receiver.libraryFiles(), ["unanswered.epub"]);
      assert.equal(await page.textContent("#local-progress-speed"), "未确认");
      assert.match(await page.textContent("#legacy-finalize-text"), /^上次发布没有收到 Kobo 的答复，结果未确认。/);
      await screenshotTo(page, "completion-unconfirmed");
      await page.click("#legacy-finalize-button");
      await page.locator("#local-result", { hasText: "全部完成：1 个文件" }).waitFor();
      assert.deepEqual(await rowStates(page), ["已发布"]);
      await page.close();
    });
  });

  test("rows keep their elements while books are sent, and a book picked before the scripts ran is kept", { timeout: 60000 }, async () => {
    const books = [await book("row-one.epub", 4000), await book("row-two.epub", 4000)];
    await withReceiver({ keepReceiving: true }, async (receiver) => {
      const page = await context.newPage();
      await page.setViewportSize(PHONE_TALL);
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route("**/app.js", async (route) => {
        await held;
        await route.continue();
      });
      // A module script holds DOMContentLoaded back, so wait only for the parsed picker.
      await page.goto(receiver.pageUrl, { waitUntil: "commit" });
      await page.locator("#local-file").waitFor({ state: "attached" });
      await page.setInputFiles("#local-file", [books[0].path]);
      release();
      await page.locator("#local-list .queue-state", { hasText: "等待发送" }).waitFor();
      await page.setInputFiles("#local-file", [books[1].path]);
      await page.evaluate(() => document.querySelectorAll("#local-list li").forEach((li, i) => (li.dataset.mark = String(i))));
      await page.click("#local-send");
      await page.locator("#local-send", { hasText: "已完成" }).waitFor();
      assert.deepEqual(await rowStates(page), ["已发布", "已发布"]);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#local-list li")].map((li) => li.dataset.mark)), ["0", "1"]);
      await page.close();
    });
  });

  test("a reload in the middle of a batch keeps its staged book and publishes the rest into it", { timeout: 60000 }, async () => {
    const books = [await book("first.epub", 1000), await book("too-big.epub", 5000), await book("second.epub", 1200)];
    await withReceiver({ maxBytes: 2000 }, async (receiver) => {
      const page = await context.newPage();
      await page.setViewportSize(PHONE_TALL);
      await hideSizeLimit(page);
      const problems = [];
      page.on("pageerror", (error) => problems.push(error.message));
      await page.goto(receiver.pageUrl);
      const warnings = [];
      page.on("dialog", async (dialog) => {
        warnings.push(dialog.type());
        await dialog.accept();
      });
      await page.setInputFiles("#local-file", books.slice(0, 2).map((b) => b.path));
      await page.click("#local-send");
      await page.locator("#local-list .queue-state", { hasText: "发送失败" }).waitFor();
      assert.equal(await page.textContent("#local-progress-label"), "传输已结束，文件没有全部发送。");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "local-result", "focus left the disabled send button for the status line");
      assert.equal(await page.locator("#legacy-finalize").isVisible(), true, "the staged book can be published at once");
      assert.equal(await page.getByRole("button", { name: "移除 too-big.epub" }).count(), 1);
      assert.equal(await page.getByRole("progressbar", { name: "总进度" }).count(), 1);
      for (const target of await tapTargets(page)) assert.ok(target.height >= 44, `${target.what}: ${target.height}px`);

      await page.reload();
      assert.deepEqual(warnings, ["beforeunload"], "leaving an open batch is warned about");
      await page.locator("#local-list .queue-state").first().waitFor();
      assert.deepEqual(await rowStates(page), ["已暂存"]);
      assert.match(await page.textContent("#local-result"), /^已恢复本页未完成的批次：Kobo 已暂存 1 个文件/);
      assert.equal(await page.locator("#legacy-finalize").isVisible(), true);
      await screenshot(page, "reload-restored-phone", PHONE_TALL);

      // Picking the staged book again skips it; the new one joins the same batch.
      await page.setInputFiles("#local-file", [books[0].path, books[2].path]);
      assert.equal(await page.textContent("#local-result"), "已跳过 1 个本批次已经暂存的文件，不会重复发送。");
      await page.click("#local-send");
      await page.locator("#local-send", { hasText: "已完成" }).or(page.locator(".queue-state", { hasText: "发送失败" })).waitFor();
      assert.deepEqual(await rowStates(page), ["已发布", "已发布"], await page.textContent("#local-result"));
      assert.match(await page.textContent("#local-result"), /^全部完成：2 个文件已安全放入 Kobo。/);
      assert.deepEqual(await receiver.libraryFiles(), ["first.epub", "second.epub"]);
      await screenshot(page, "reload-published-phone", PHONE_TALL);
      assert.deepEqual(problems, []);
      await page.close();
    });
  });
});

// The stand-in public page: another loopback origin, which the local page trusts.
async function startParentSite() {
  const files = {
    "/": ["text/html; charset=utf-8", join(here, "parent.html")],
    "/parent.js": ["text/javascript; charset=utf-8", join(here, "parent.js")],
    "/handoff.js": ["text/javascript; charset=utf-8", join(webDir, "handoff.js")],
  };
  const server = http.createServer(async (request, response) => {
    const entry = files[new URL(request.url, "http://x").pathname];
    if (!entry) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": entry[0], "Cache-Control": "no-store" });
    response.end(await readFile(entry[1]));
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => {
      server.closeAllConnections();
      return new Promise((done) => server.close(done));
    },
  };
}

describe("hand-off from the public page", () => {
  let site;
  before(async () => {
    site = await startParentSite();
  });
  after(async () => {
    await site.close();
  });

  test("a batch and then a series are handed over window to window", { timeout: 60000 }, async () => {
    await withReceiver({ keepReceiving: true }, async (receiver) => {
      const parent = await context.newPage();
      await parent.goto(site.origin);

      const books = [
        { name: "Handed One.epub", text: "first handed book" },
        { name: "handed-two.txt", text: "second handed book, a little longer" },
      ];
      const popupOpened = context.waitForEvent("page");
      const batch = await parent.evaluate(([url, list]) => window.standIn.runBatch(url, list), [receiver.pageUrl, books]);
      const local = await popupOpened;

      assert.deepEqual(batch.ready.capabilities, ["confirmed-publication/v1", "file-blob/v1", "manual-finalize/v1", "upload-progress/v1"]);
      assert.deepEqual(batch.ready.acceptedExtensions, [".epub", ".txt", ".cbz"]);
      assert.equal(typeof batch.ready.maxBytes, "number");
      assert.deepEqual(
        batch.results.map((m) => [m.type, m.fileName, m.bytes, m.sha256]),
        books.map((b) => ["complete", b.name, Buffer.byteLength(b.text), createHash("sha256").update(b.text).digest("hex")]),
      );
      assert.ok(batch.progressPhases.includes("complete"), batch.progressPhases.join());
      assert.deepEqual(
        { ...batch.closing, handoffId: undefined, protocol: undefined },
        { type: "session-closing", batchId: batch.batchId, closing: false, closesInMs: 0, fileCount: 2, published: true, handoffId: undefined, protocol: undefined },
      );
      assert.deepEqual(await receiver.libraryFiles(), books.map((b) => b.name).sort());

      assert.equal(await local.locator("#manual-panel").isHidden(), true);
      assert.equal(await local.locator("#receiver-update-link").isHidden(), true);
      assert.deepEqual(await rowStates(local, "#handoff-list"), ["已发布", "已发布"]);
      assert.equal(await local.textContent("#local-result"), "全部完成：${fileCount} 个文件已安全放入 Kobo。接收器仍保持开启，可回到传书网页重新选书继续发送；全部传完后，在 Kobo 点击“结束无线传输”，恢复 Wi-Fi 策略并更新书库。".replace("${fileCount}", "2"));
      await screenshot(local, "handoff-phone-finished", PHONE);
      await local.close();

      const target = { localUrl: receiver.localUrl, ticket: receiver.ticket, fallbackUrl: receiver.pageUrl };
      const series = await parent.evaluate(
        ([t, b]) => window.standIn.runSeries(t, b),
        [target, { name: "Series 01.epub", text: "volume one" }],
      );
      assert.match(series.snapshot.deviceId, /^[A-Za-z0-9_-]{16,128}$/);
      assert.deepEqual(series.stored, { stored: true });
      assert.ok(series.phases.includes("complete"), series.phases.join());
      assert.deepEqual(
        { published: series.receipt.published, fileCount: series.receipt.fileCount, closing: series.receipt.closing },
        { published: true, fileCount: 1, closing: false },
      );
      assert.equal(series.again.code, "RECEIVER_FILE_EXISTS", "the same book again is refused as an existing file");
      assert.ok((await receiver.libraryFiles()).includes("Series 01.epub"));
      await parent.close();
    });
  });

  test("a parent that closes after the first book leaves a page that publishes what it received", { timeout: 60000 }, async () => {
    await withReceiver({}, async (receiver) => {
      const parent = await context.newPage();
      await parent.goto(site.origin);
      const books = [
        { name: "Kept One.epub", text: "the book that arrived" },
        { name: "Never Sent.epub", text: "the book that did not" },
      ];
      const popupOpened = context.waitForEvent("page");
      const answers = await parent.evaluate(([url, list]) => window.standIn.runBatchPartly(url, list, 1), [receiver.pageUrl, books]);
      assert.deepEqual(answers, ["complete"]);
      const local = await popupOpened;
      await local.setViewportSize(PHONE_TALL);
      await parent.close();

      await local.locator("#local-result", { hasText: "个人书库页面已经关闭" }).waitFor({ timeout: 10000 });
      assert.equal(await local.locator("#manual-panel").isVisible(), true);
      assert.equal(await local.evaluate(() => document.activeElement?.id), "local-file", "focus moves to the revealed picker");
      await local.click("#legacy-finalize-button");
      await local.locator("#local-progress-label", { hasText: "1 个文件已发布到 Kobo" }).waitFor();
      assert.deepEqual(await rowStates(local, "#handoff-list"), ["已发布", "未交出"]);
      assert.deepEqual(await receiver.libraryFiles(), ["Kept One.epub"]);
      await screenshot(local, "parent-closed-published-phone", PHONE_TALL);
      await local.close();
    });
  });

  test("a parent that closes after handing over every book leaves the books staged, not failed", { timeout: 60000 }, async () => {
    await withReceiver({}, async (receiver) => {
      const parent = await context.newPage();
      await parent.goto(site.origin);
      const books = [
        { name: "All One.epub", text: "the first book" },
        { name: "All Two.epub", text: "the second book" },
      ];
      const popupOpened = context.waitForEvent("page");
      const answers = await parent.evaluate(([url, list]) => window.standIn.runBatchPartly(url, list, 2), [receiver.pageUrl, books]);
      assert.deepEqual(answers, ["complete", "complete"]);
      const local = await popupOpened;
      await local.setViewportSize(PHONE_TALL);
      await parent.close();
      await local.locator("#local-result", { hasText: "个人书库页面已经关闭" }).waitFor({ timeout: 10000 });
      assert.equal(await local.textContent("#local-progress-label"), "全部 2 个文件已暂存，尚未发布。");
      assert.equal(await local.textContent("#local-progress-speed"), "等待发布");
      assert.deepEqual(await rowStates(local, "#handoff-list"), ["已暂存", "已暂存"]);
      await screenshotTo(local, "handoff-all-received");
      await local.close();
    });
  });

  test("after a refused book only the received ones are labelled published", { timeout: 60000 }, async () => {
    await withReceiver({ maxBytes: 40 }, async (receiver) => {
      await hideSizeLimit(context);
      try {
        const parent = await context.newPage();
        await parent.goto(site.origin);
        const books = [
          { name: "a-short.epub", text: "short" },
          { name: "b-too-long.epub", text: "a book far longer than the receiver takes at once" },
          { name: "c-short.epub", text: "also short" },
        ];
        const popupOpened = context.waitForEvent("page");
        const answers = await parent.evaluate(([url, list]) => window.standIn.runBatchPartly(url, list, 3), [receiver.pageUrl, books]);
        assert.deepEqual(answers, ["complete", "error"]);
        const local = await popupOpened;
        await local.setViewportSize(PHONE_TALL);
        await local.locator("#legacy-finalize").waitFor();
        await local.click("#legacy-finalize-button");
        await local.locator("#local-progress-label", { hasText: "1 个文件已发布到 Kobo" }).waitFor();
        assert.deepEqual(await rowStates(local, "#handoff-list"), ["已发布", "发送失败", "未交出"]);
        assert.deepEqual(await receiver.libraryFiles(), ["a-short.epub"]);
        await screenshot(local, "partial-failure-labels-phone", PHONE_TALL);
        await local.close();
        await parent.close();
      } finally {
        await context.unroute("**/api/status?*");
      }
    });
  });

  test("a parent origin on the LAN is not trusted: the page stays manual", { timeout: 60000 }, async () => {
    await withReceiver({}, async (receiver) => {
      const parent = await context.newPage();
      await parent.goto(site.origin);
      const popupOpened = context.waitForEvent("page");
      await parent.evaluate((url) => window.standIn.openUntrusted(url, "http://192.168.1.50:8080"), receiver.pageUrl);
      const local = await popupOpened;
      await local.waitForLoadState();
      await local.locator("#local-result", { hasText: "浏览器没有保留个人书库页面连接，请在下方重新选择文件。" }).waitFor();
      assert.equal(await local.locator("#manual-panel").isVisible(), true);
      await local.close();
      await parent.close();
    });
  });
});
