// The transfer page's state machine through its seams: the sender and the
// batch hand-off against a fake receiver, a fake parent window and the tab's
// session storage. One test per situation a user ran into.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { HANDOFF_MESSAGE_TYPES as T, createHandoffMessage } from "../../web/handoff.js";
import { HANDOFF_TIMING, runBatchHandoff } from "../../web/local-handoff.js";
import { TEXT, WAIT_LIMITS, createReceiverClient, createTransferPage } from "../../web/sender.js";
import { FakeReceiver, FakeStorage } from "./fake-receiver.js";
import { FakeClock, FakeWindow } from "./support.js";

const LOCAL = "http://192.168.1.20:8181";
const PUBLIC = "https://quillpost.example";
const HANDOFF_ID = "handoff-0123456789abcdef";
const PARENT_BATCH = "parent-batch-0123456789";

const book = (name, size = 10) => new File(["x".repeat(size)], name);
const fill = (template, values) => template.replace(/\$\{(\w+)\}/g, (_, key) => String(values[key]));

let idCounter = 0;
const createId = () => `batch-${String(++idCounter).padStart(16, "0")}`;

// Lets promise chains, fake uploads and posted messages run to rest.
async function idle(rounds = 60) {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setImmediate(resolve));
}

function openPage({ receiver, storage = new FakeStorage(), clock = new FakeClock() }) {
  const client = createReceiverClient({
    fetch: receiver.fetch,
    origin: LOCAL,
    ticket: receiver.ticket,
    timers: clock,
    createRequest: receiver.createRequest,
    now: () => clock.now,
  });
  const page = createTransferPage({ client, ticket: receiver.ticket, storage, createId });
  page.restore();
  return { page, storage, clock };
}

const rows = (queue) => queue.entries.map((entry) => `${entry.name} ${entry.label}`);

// The local page in batch hand-off with its parent window.
function openHandoff(receiver) {
  const clock = new FakeClock();
  const { page } = openPage({ receiver, clock });
  const parent = new FakeWindow(PUBLIC, clock);
  const local = new FakeWindow(LOCAL, clock);
  const heard = parent.record();
  runBatchHandoff({ page, win: local, opener: local.handleOf(parent), handoffId: HANDOFF_ID, parentOrigin: PUBLIC });
  const toLocal = parent.handleOf(local);
  const post = (type, payload) => toLocal.postMessage(createHandoffMessage(type, HANDOFF_ID, payload), LOCAL);
  const said = (type) => heard.map((event) => event.data).filter((message) => message.type === type);
  const announce = (files) =>
    post(T.START_BATCH, { fileCount: files.length, totalBytes: files.reduce((sum, f) => sum + f.size, 0), batchId: PARENT_BATCH, files: files.map(({ name, size }) => ({ name, size })) });
  const offer = (file, index, total) =>
    post(T.OFFER, { fileId: `file-${index}-0123456789abcdef`, fileName: file.name, size: file.size, data: file, totalFiles: total, fileIndex: index });
  return { page, clock, parent, post, said, announce, offer };
}

describe("transfer page states", () => {
  test("a reload in the middle of a batch keeps sending into it", async () => {
    const receiver = new FakeReceiver();
    const first = openPage({ receiver });
    receiver.uploadFaults.push("ok", { status: 413, body: { error: "file_too_large", message: "文件超过接收上限" } });
    first.page.pick([book("a.epub"), book("b.epub")]);
    await first.page.send();
    assert.deepEqual(rows(first.page.queue), ["a.epub 已暂存", "b.epub 发送失败"]);
    assert.equal(first.page.batchOpen(), true, "leaving now is warned about");

    // Same tab, same ticket: the batch comes back with its staged book.
    const again = openPage({ receiver, storage: first.storage });
    assert.equal(again.page.state.batch.id, first.page.state.batch.id);
    assert.deepEqual(rows(again.page.queue), ["a.epub 已暂存"]);
    assert.equal(again.page.controls().finalizeVisible, true);
    assert.match(again.page.ui.result, /已恢复本页未完成的批次：Kobo 已暂存 1 个文件/);
    again.page.pick([book("a.epub"), book("c.epub")]);
    assert.deepEqual(rows(again.page.queue), ["a.epub 已暂存", "c.epub 等待发送"]);
    await again.page.send();
    assert.deepEqual(rows(again.page.queue), ["a.epub 已发布", "c.epub 已发布"]);
    assert.deepEqual([...receiver.library.keys()], ["a.epub", "c.epub"]);
    assert.equal(again.page.batchOpen(), false);
    assert.equal(again.storage.items.size, 0, "a published batch is not restored again");

    // Another tab knows nothing of an open batch: it says so instead of failing silently.
    const receiver2 = new FakeReceiver();
    const owner = openPage({ receiver: receiver2 });
    receiver2.uploadFaults.push("ok", { status: 413, body: { error: "file_too_large", message: "文件超过接收上限" } });
    owner.page.pick([book("a.epub"), book("b.epub")]);
    await owner.page.send();
    const stranger = openPage({ receiver: receiver2 });
    stranger.page.pick([book("d.epub")]);
    await stranger.page.send();
    assert.match(stranger.page.ui.result, /批次已完成或接收器仍有其他未完成批次/);
    assert.ok(stranger.page.ui.result.endsWith(TEXT.otherBatchOpen));
    assert.equal(stranger.page.controls().sendDisabled, false);
  });

  test("a parent that closes or falls silent after announcing hands the page back with the books kept", async () => {
    for (const leave of ["closes", "falls silent"]) {
      const receiver = new FakeReceiver();
      const h = openHandoff(receiver);
      await idle();
      const files = [book("one.epub", 5), book("two.epub", 7)];
      h.announce(files);
      await idle();
      h.offer(files[0], 0, 2);
      await idle();
      assert.match(h.page.ui.result, /^已接收 1\/2 个文件：one\.epub/);
      if (leave === "closes") {
        h.parent.closed = true;
        h.clock.advance(HANDOFF_TIMING.closedPollMs);
      } else {
        h.clock.advance(HANDOFF_TIMING.parentSilenceMs);
        await idle();
        assert.equal(h.said(T.ERROR).length, 1, "a frozen parent learns of it when it wakes");
      }
      assert.equal(h.page.ui.manualPanel, true, leave);
      assert.equal(h.page.controls().finalizeVisible, true, leave);
      assert.match(h.page.ui.result, /已接收的 1 个文件仍在本批次中/, leave);
      await h.page.complete();
      assert.deepEqual(rows(h.page.handoffQueue), ["one.epub 已发布", "two.epub 等待发送"], leave);
      assert.deepEqual([...receiver.library.keys()], ["one.epub"]);
    }
  });

  test("only books the receipt covers are labelled published", async () => {
    // Hand-off fallback after a refused book.
    const receiver = new FakeReceiver();
    const h = openHandoff(receiver);
    await idle();
    const files = [book("a.epub"), book("b.epub"), book("c.epub")];
    h.announce(files);
    await idle();
    h.offer(files[0], 0, 3);
    await idle();
    receiver.uploadFaults.push({ status: 507, body: { error: "insufficient_storage", message: "Kobo 存储空间不足" } });
    h.offer(files[1], 1, 3);
    await idle();
    assert.equal(h.page.controls().finalizeVisible, true);
    await h.page.complete();
    assert.deepEqual(rows(h.page.handoffQueue), ["a.epub 已发布", "b.epub 发送失败", "c.epub 等待发送"]);

    // A failed completion, then another book queued before retrying it.
    const receiver2 = new FakeReceiver({ keepReceiving: true });
    const { page } = openPage({ receiver: receiver2 });
    receiver2.completeFaults.push({ status: 500, body: { error: "internal_error", message: "Kobo 接收端发生内部错误" } });
    page.pick([book("a.epub")]);
    await page.send();
    assert.match(page.ui.result, /^文件已接收，但整批发布失败/);
    page.pick([book("late.epub")]);
    assert.equal(page.controls().finalizeVisible, true);
    await page.complete();
    assert.deepEqual(rows(page.queue), ["a.epub 已发布", "late.epub 等待发送"]);
    assert.ok(page.ui.result.endsWith("另有 1 个文件没有发送，仍留在队列中。"));
    // The book that was left goes into the next batch.
    assert.equal(page.controls().sendText, "发送到 Kobo");
    await page.send();
    assert.deepEqual(rows(page.queue), ["late.epub 已发布"]);
    assert.deepEqual([...receiver2.library.keys()], ["a.epub", "late.epub"]);
  });

  test("after a partial failure an emptied queue still offers the completion", async () => {
    const receiver = new FakeReceiver();
    const { page } = openPage({ receiver });
    receiver.uploadFaults.push("ok", { status: 413, body: { error: "file_too_large", message: "文件超过接收上限" } });
    page.pick([book("a.epub"), book("b.epub")]);
    await page.send();
    assert.equal(page.ui.progress.label, TEXT.transferEnded, "the progress block says the transfer stopped");
    page.clear();
    assert.equal(page.controls().sendDisabled, true);
    assert.equal(page.controls().finalizeVisible, true);
    await page.complete();
    assert.equal(page.state.finished, true);
    assert.deepEqual([...receiver.library.keys()], ["a.epub"]);
  });

  test("an upload whose reply was lost is not published twice nor failed for good", async () => {
    for (const next of ["resend", "remove and complete"]) {
      const receiver = new FakeReceiver();
      const { page } = openPage({ receiver });
      receiver.uploadFaults.push("ok", "lose-reply");
      page.pick([book("a.epub"), book("b.epub")]);
      await page.send();
      assert.deepEqual(rows(page.queue), ["a.epub 已暂存", "b.epub 发送失败"], next);
      if (next === "resend") {
        await page.send();
        assert.deepEqual(rows(page.queue), ["a.epub 已发布", "b.epub 已发布"], next);
      } else {
        page.remove(page.queue.find("b.epub"));
        await page.complete();
        assert.equal(page.state.finished, true, page.ui.result);
      }
      assert.match(page.ui.result, /^全部完成：2 个文件已安全放入 Kobo/, next);
      assert.deepEqual([...receiver.library.keys()], ["a.epub", "b.epub"], next);
    }
  });

  test("a parent's error after the batch finished changes nothing", async () => {
    const receiver = new FakeReceiver({ keepReceiving: true });
    const h = openHandoff(receiver);
    await idle();
    const files = [book("a.epub")];
    h.announce(files);
    await idle();
    h.offer(files[0], 0, 1);
    await idle();
    h.post(T.BATCH_COMPLETE, { fileCount: 1 });
    await idle();
    assert.equal(h.said(T.SESSION_CLOSING).length, 1);
    const shown = h.page.ui.result;
    h.post(T.ERROR, { message: "parent gave up" });
    await idle();
    assert.equal(h.page.ui.result, shown);
    assert.equal(h.page.ui.progress.state, "done");
    assert.equal(h.page.controls().finalizeVisible, false);
  });

  test("a silent receiver ends the status and completion waits with a message", async () => {
    const receiver = new FakeReceiver();
    const { page, clock } = openPage({ receiver });
    receiver.statusFaults.push("hang");
    page.pick([book("a.epub")]);
    const sending = page.send();
    await idle();
    clock.advance(WAIT_LIMITS.statusMs);
    await sending;
    assert.equal(page.ui.result, TEXT.statusTimeout);
    assert.equal(page.controls().sendDisabled, false, "the user can try again");

    receiver.completeFaults.push("hang");
    const publishing = page.send();
    await idle();
    assert.equal(page.ui.progress.label, "正在把 1 个文件放入 Kobo 书库……");
    clock.advance(WAIT_LIMITS.completionMs);
    await publishing;
    assert.equal(page.ui.result, `文件已接收，但整批发布失败：${TEXT.completionTimeout}。请不要关闭无线传书。`);
    assert.equal(page.ui.progress.speed, "发布失败");
    assert.equal(page.controls().finalizeVisible, true);
    await page.complete();
    assert.equal(page.state.finished, true);

    // A completion whose reply was lost is confirmed by asking again.
    const receiver2 = new FakeReceiver();
    const second = openPage({ receiver: receiver2 });
    receiver2.completeFaults.push("lose-reply");
    second.page.pick([book("a.epub")]);
    await second.page.send();
    assert.match(second.page.ui.result, /^文件已接收，但整批发布失败：网络连接中断/);
    await second.page.complete();
    assert.match(second.page.ui.result, /^全部完成：1 个文件/);
  });

  test("picking the same books again after a fallback skips those already staged", async () => {
    const receiver = new FakeReceiver();
    const h = openHandoff(receiver);
    await idle();
    const files = [book("a.epub"), book("b.epub"), book("c.epub")];
    h.announce(files);
    await idle();
    h.offer(files[0], 0, 3);
    await idle();
    h.post(T.ERROR, {});
    await idle();
    assert.equal(h.page.ui.result, "个人书库页面中止了本次传书。");
    assert.equal(h.page.ui.focus, "picker", "focus moves to the picker the fallback reveals");
    h.page.pick([book("a.epub"), book("b.epub"), book("c.epub")]);
    assert.equal(h.page.ui.result, "已跳过 1 个本批次已经暂存的文件，不会重复发送。");
    assert.deepEqual(rows(h.page.queue), ["b.epub 等待发送", "c.epub 等待发送"]);
    await h.page.send();
    assert.match(h.page.ui.result, /^全部完成：3 个文件/);
    assert.deepEqual([...receiver.library.keys()].sort(), ["a.epub", "b.epub", "c.epub"]);
  });

  test("the update link shows only when the receiver offers updates", async () => {
    for (const [capabilities, shown] of [
      [["book-upload/v1", "confirmed-publication/v1"], false],
      [["book-upload/v1", "confirmed-publication/v1", "receiver-update/v1"], true],
    ]) {
      const { page } = openPage({ receiver: new FakeReceiver({ capabilities }) });
      await page.probeUpdates();
      assert.equal(page.ui.updateLink, shown);
    }
  });

  test("names the e-reader's storage cannot hold are refused before sending", async () => {
    const receiver = new FakeReceiver();
    const { page } = openPage({ receiver });
    page.pick([book("Why?Not.epub"), book("ok.epub"), ...['a:b', 'c*d', 'e"f', "g<h", "i>j", "k|l"].map((n) => book(`${n}.epub`))]);
    assert.deepEqual(rows(page.queue), ["ok.epub 等待发送"]);
    assert.ok(page.ui.result.startsWith("“Why?Not.epub”的文件名含有 Kobo 存储不能保存的字符"));
    assert.match(page.ui.result, /请先重命名文件再选择/);
    assert.equal(receiver.requests.filter((r) => r.startsWith("POST /api/upload")).length, 0);
  });
});
