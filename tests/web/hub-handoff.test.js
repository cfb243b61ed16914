import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { HANDOFF_PROTOCOL, installSeriesHandoffBridge, SeriesHandoffError } from "../../web/handoff.js";
import { FakeClock, FakeWindow, settle } from "./support.js";
import { book, hubModule } from "./hub-support.js";

const { startHandoff } = await hubModule("handoff-parent.js");

const PUBLIC = "https://quillpost.example";
const LOCAL = "http://192.168.1.20:8181";
const TARGET = { localUrl: LOCAL, ticket: "abcdEFGH1234_-xy" };

// The public page's window opening a local page that `answer(local, url)`
// brings to life; every event of the hand-off is recorded in order.
function setUp(answer) {
  const clock = new FakeClock();
  const parent = new FakeWindow(PUBLIC, clock);
  let local = null;
  parent.openWith((url) => {
    local = new FakeWindow(new URL(url).origin, clock);
    local.url = url;
    return local;
  });
  const log = [];
  const events = {
    onProgress: (id, p) => log.push(["progress", id, p.phase, p.loaded]),
    onSettle: (id, state, reason) => log.push(["settle", id, state, reason]),
    onStatus: (text) => log.push(["status", text]),
  };
  return {
    clock,
    parent,
    log,
    start(files, protocol = "batch") {
      const books = files.map((file, i) => ({ id: i + 1, file }));
      const handoff = startHandoff({ window: parent, target: TARGET, books, events, protocol });
      answer(local, new URL(local.url));
      return handoff;
    },
    get local() {
      return local;
    },
  };
}

const settled = (log) => log.filter((e) => e[0] === "settle").map((e) => e.slice(1));

describe("series hand-off", () => {
  function bridgeWith(transport) {
    return (local, url) => {
      assert.equal(url.searchParams.get("series"), "1");
      assert.equal(url.searchParams.get("ticket"), TARGET.ticket);
      installSeriesHandoffBridge({ window: local, opener: local.opener, parentOrigin: url.searchParams.get("parentOrigin"), handoffId: url.searchParams.get("handoff"), transport });
    };
  }

  test("books within the receiver's limits go into one batch and publish; the rest end with their reason", async () => {
    const uploads = [];
    const transport = {
      status: async () => ({ deviceId: "dev-1", maxBytes: 1000, acceptedExtensions: [".epub", ".txt"] }),
      upload: async (file, snapshot, batchId, onProgress) => {
        uploads.push({ name: file.name, batchId });
        onProgress({ phase: "sending", loaded: file.size / 2, total: file.size });
        onProgress({ phase: "awaiting-kobo", loaded: file.size, total: file.size });
        if (file.name === "dup.epub") throw new SeriesHandoffError("RECEIVER_FILE_EXISTS", "x");
      },
      complete: async (snapshot, batchId) => ({ published: true, fileCount: 2, batchId, closing: true }),
    };
    const env = setUp(bridgeWith(transport));
    const { done } = env.start([book("a.epub", 100), book("b.pdf", 10), book("c.cbz", 10), book("big.epub", 1001), book("dup.epub", 20), book("e.txt", 30)], "series");
    assert.deepEqual(await done, { protocol: "series", closing: true, error: null });
    assert.deepEqual(settled(env.log), [
      [1, "stored", undefined],
      [2, "refused", "此文件类型不能直接发送到 Kobo，请先在网页完成转换。"],
      [3, "refused", "此文件类型不能直接发送到 Kobo，请先在网页完成转换。"],
      [4, "refused", "文件超过 Kobo 单文件接收上限 1000 B。"],
      [5, "failed", "Kobo 已有同名文件，本次上传已被拒绝，未覆盖；转换结果仍保留。请跳过此书，或处理同名文件后再重试。"],
      [6, "stored", undefined],
      [1, "published", undefined],
      [6, "published", undefined],
    ]);
    assert.deepEqual(uploads.map((u) => u.name), ["a.epub", "dup.epub", "e.txt"]);
    assert.equal(new Set(uploads.map((u) => u.batchId)).size, 1);
    assert.ok(env.log.some((e) => e[0] === "progress" && e[1] === 1 && e[2] === "awaiting-kobo"), "the child's progress reaches the book");
  });

  test("a publication the receiver does not confirm leaves the books stored, not published", async () => {
    const transport = {
      status: async () => ({ deviceId: "dev-1", maxBytes: 1000, acceptedExtensions: [".epub"] }),
      upload: async () => {},
      complete: async (snapshot, batchId) => ({ published: true, fileCount: 1, batchId, closing: false }),
    };
    const env = setUp(bridgeWith(transport));
    const { done } = env.start([book("a.epub", 1), book("b.epub", 2)], "series");
    const outcome = await done;
    assert.equal(outcome.closing, false);
    assert.deepEqual(settled(env.log).slice(2), [
      [1, "not-published", "Kobo 没有确认整批发布"],
      [2, "not-published", "Kobo 没有确认整批发布"],
    ]);
  });

  test("a local page closed during an upload: that book failed, the rest not sent, nothing published", async () => {
    let uploading;
    const transport = {
      status: async () => ({ deviceId: "dev-1", maxBytes: 1000, acceptedExtensions: [".epub"] }),
      upload: () => new Promise((resolve) => (uploading = resolve)),
      complete: async () => assert.fail("nothing to publish"),
    };
    const env = setUp(bridgeWith(transport));
    const { done } = env.start([book("a.epub", 1), book("b.epub", 2)], "series");
    while (!uploading) await settle();
    env.local.closed = true;
    env.clock.advance(500);
    const outcome = await done;
    assert.equal(outcome.error, "Kobo 本地页面已关闭，未确认文件仍保留。");
    assert.deepEqual(settled(env.log), [
      [1, "failed", "Kobo 本地页面已关闭，未确认文件仍保留。"],
      [2, "not-sent", ""],
    ]);
  });
});

// A local page that knows only the batch protocol, with the receiver's
// limits in its "ready"; `refuse` names a book whose upload the receiver refuses.
function batchPage({ refuse = null, limits = { acceptedExtensions: [".epub", ".txt"], maxBytes: 1000 } } = {}) {
  const seen = [];
  const answer = (local, url) => {
    const handoffId = url.searchParams.get("handoff");
    const parentOrigin = url.searchParams.get("parentOrigin");
    const post = (type, payload) => local.opener.postMessage({ ...payload, protocol: HANDOFF_PROTOCOL, type, handoffId }, parentOrigin);
    let received = 0;
    local.addEventListener("message", (event) => {
      const m = event.data;
      if (event.source !== local.opener || m.handoffId !== handoffId) return;
      seen.push(m);
      if (m.type === "offer") {
        post("progress", { fileId: m.fileId, fileName: m.fileName, phase: "sending", loaded: m.size, total: m.size, bytesPerSecond: 1 });
        if (m.fileName === refuse) post("error", { fileId: m.fileId, fileName: m.fileName, message: "磁盘空间不足，文件没有保存。" });
        else {
          received++;
          post("complete", { fileId: m.fileId, fileName: m.fileName, bytes: m.size, sha256: "0".repeat(64) });
        }
      } else if (m.type === "batch-complete") {
        post("session-closing", { batchId: "b", closing: true, closesInMs: 5000, fileCount: received, published: true });
      }
    });
    post("ready", { capabilities: ["confirmed-publication/v1", "file-blob/v1", "manual-finalize/v1", "upload-progress/v1"], ...limits });
  };
  return { answer, seen };
}

describe("batch hand-off", () => {
  test("one announced batch of the books the receiver can take, each offered as bytes", async () => {
    const page = batchPage();
    const env = setUp(page.answer);
    const { done } = env.start([book("a.epub", 100), book("c.cbz", 10), book("b.txt", 50)]);
    assert.deepEqual(await done, { protocol: "batch", closing: true, error: null });
    const start = page.seen.find((m) => m.type === "start-batch");
    assert.deepEqual(start.files, [{ name: "a.epub", size: 100 }, { name: "b.txt", size: 50 }]);
    assert.equal(start.totalBytes, 150);
    const offers = page.seen.filter((m) => m.type === "offer");
    assert.deepEqual(offers.map((m) => [m.fileName, m.fileIndex, m.totalFiles, m.data instanceof ArrayBuffer && m.data.byteLength]), [["a.epub", 0, 2, 100], ["b.txt", 1, 2, 50]]);
    assert.deepEqual(page.seen.at(-1), { ...page.seen.at(-1), type: "batch-complete", fileCount: 2 });
    assert.deepEqual(settled(env.log), [
      [2, "refused", "此文件类型不能直接发送到 Kobo，请先在网页完成转换。"],
      [1, "stored", undefined],
      [3, "stored", undefined],
      [1, "published", undefined],
      [3, "published", undefined],
    ]);
  });

  test("a refused upload ends the batch: the receiver's message on that book, the rest not sent, the stored ones not published", async () => {
    const page = batchPage({ refuse: "b.epub" });
    const env = setUp(page.answer);
    const { done } = env.start([book("a.epub", 1), book("b.epub", 2), book("c.epub", 3)]);
    const outcome = await done;
    assert.equal(outcome.error, "磁盘空间不足，文件没有保存。");
    assert.deepEqual(settled(env.log), [
      [1, "stored", undefined],
      [2, "failed", "磁盘空间不足，文件没有保存。"],
      [3, "not-sent", ""],
      [1, "not-published", "可在 Kobo 本地页面点击“完成本次传书”发布"],
    ]);
    assert.equal(page.seen.filter((m) => m.type === "batch-complete").length, 0);
  });
});

test("a local page that never answers: every book is not sent, with what to check", async () => {
  const env = setUp(() => {});
  const { done } = env.start([book("a.epub", 1)]);
  env.clock.advance(30000);
  assert.deepEqual(await done, { protocol: null, closing: false, error: "Kobo 本地页面没有回应。请确认手机或电脑与 Kobo 连接同一个 Wi-Fi，再重试。" });
  assert.deepEqual(settled(env.log), [[1, "not-sent", ""]]);
});

test("messages from another window or origin are not read", async () => {
  const env = setUp((local, url) => {
    const handoffId = url.searchParams.get("handoff");
    const stranger = new FakeWindow(LOCAL, env.clock);
    // Right origin, wrong window; then the right window with a wrong origin.
    stranger.handleOf(env.parent).postMessage({ protocol: HANDOFF_PROTOCOL, type: "ready", handoffId, capabilities: [] }, PUBLIC);
    const impostor = new FakeWindow("http://192.168.1.99:8181", env.clock);
    impostor.handleOf(env.parent).postMessage({ protocol: HANDOFF_PROTOCOL, type: "ready", handoffId, capabilities: [] }, PUBLIC);
  });
  const { done } = env.start([book("a.epub", 1)]);
  await settle(20);
  env.clock.advance(30000);
  assert.equal((await done).protocol, null);
});

test("asked for the series protocol, a page that answers in the batch one gets the batch", async () => {
  const page = batchPage();
  const env = setUp(page.answer);
  const { done } = env.start([book("a.epub", 10)], "series");
  assert.deepEqual(await done, { protocol: "batch", closing: true, error: null });
  assert.deepEqual(settled(env.log), [[1, "stored", undefined], [1, "published", undefined]]);
});
