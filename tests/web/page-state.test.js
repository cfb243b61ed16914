// The transfer page's state machine through its seams: the sender and the
// batch hand-off against a fake receiver, a fake parent window and the tab's
// session storage. One test per situation a user ran into.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { HANDOFF_MESSAGE_TYPES as T, createHandoffMessage, createSeriesHandoffClient } from "../../web/handoff.js";
import { HANDOFF_TIMING, runBatchHandoff, runSeriesHandoff } from "../../web/local-handoff.js";
import { uploadWithProgress } from "../../web/transfer.js";
import { TEXT, WAIT_LIMITS, createReceiverClient, createTransferPage } from "../../web/sender.js";
import { FakeReceiver, FakeStorage } from "./fake-receiver.js";
import { FakeClock, FakeWindow } from "./support.js";

const LOCAL = "http://192.168.1.20:8181";
const PUBLIC = "https://quillpost.example";
const HANDOFF_ID = "handoff-0123456789abcdef";
const PARENT_BATCH = "parent-batch-0123456789";

const book = (name, size = 10) => new File(["x".repeat(size)], name);
const fill = (template, values) => template.replace(/\$\{(\w+)\}/g, (_, key) => String(values[key]));

const UNCONFIRMED =
  "发布结果未确认：${reason}。这 ${count} 个文件可能已经放入书库，请在 Kobo 书库中查看；接收器仍开启时，可以点击“完成本次传书”核对，已发布的批次不会重复发布。";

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

// The local page in batch hand-off with its parent window; `storage` holds
// what the tab kept from before a reload.
function openHandoff(receiver, storage = new FakeStorage()) {
  const clock = new FakeClock();
  const { page } = openPage({ receiver, clock, storage });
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
  return { page, storage, clock, parent, local, toLocal, post, said, announce, offer };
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
    await again.page.verifyRestored();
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
      assert.deepEqual(rows(h.page.handoffQueue), ["one.epub 已发布", "two.epub 未交出"], leave);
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
    assert.deepEqual(rows(h.page.handoffQueue), ["a.epub 已发布", "b.epub 发送失败", "c.epub 未交出"]);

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
    assert.equal(page.ui.result, fill(UNCONFIRMED, { reason: TEXT.completionTimeout, count: 1 }));
    assert.equal(page.ui.progress.speed, "未确认");
    assert.equal(page.controls().finalizeVisible, true);
    await page.complete();
    assert.equal(page.state.finished, true);
  });

  test("a completion without a reply is reported unconfirmed, also after a reload, and never as not published", async () => {
    const unconfirmed = (count) => fill(UNCONFIRMED, { reason: "网络连接中断", count });
    const lostCompletion = async (receiver) => {
      const opened = openPage({ receiver });
      receiver.completeFaults.push("lose-reply");
      opened.page.pick([book("a.epub")]);
      await opened.page.send();
      assert.deepEqual([...receiver.library.keys()], ["a.epub"], "the receiver did publish");
      assert.equal(opened.page.ui.result, unconfirmed(1));
      assert.equal(opened.page.controls().finalizeText, TEXT.finalizeUnconfirmed);
      return opened;
    };

    // The default receiver closes after publishing: every retry goes unanswered, and says so.
    const closing = new FakeReceiver();
    const first = await lostCompletion(closing);
    closing.gone = true;
    await first.page.complete();
    assert.equal(first.page.ui.result, unconfirmed(1));
    const reloaded = openPage({ receiver: closing, storage: first.storage });
    assert.equal(reloaded.page.controls().finalizeVisible, false, "nothing is offered before the receiver is asked");
    await reloaded.page.verifyRestored();
    assert.doesNotMatch(reloaded.page.ui.result, /尚未放入书库/);
    assert.match(reloaded.page.ui.result, /现在连不上 Kobo/);

    // A receiver that keeps receiving confirms it on the next try, after a reload too.
    const keeping = new FakeReceiver({ keepReceiving: true });
    const second = await lostCompletion(keeping);
    const again = openPage({ receiver: keeping, storage: second.storage });
    await again.page.verifyRestored();
    assert.match(again.page.ui.result, /^本页重新载入前已请求发布 1 个文件，但没有收到结果。/);
    assert.equal(again.page.controls().finalizeText, TEXT.finalizeUnconfirmed);
    await again.page.complete();
    assert.match(again.page.ui.result, /^全部完成：1 个文件/);
    assert.deepEqual([...keeping.library.keys()], ["a.epub"]);

    // An expired session: the staged book is gone, the page does not offer to publish it.
    for (const attempted of [false, true]) {
      const receiver = new FakeReceiver();
      const opened = openPage({ receiver });
      receiver.uploadFaults.push("ok", { status: 413, body: { error: "file_too_large", message: "文件超过接收上限" } });
      if (attempted) receiver.completeFaults.push({ status: 500, body: {} });
      opened.page.pick([book("a.epub"), book("b.epub")]);
      await opened.page.send();
      if (attempted) await opened.page.complete();
      receiver.expired = true;
      const later = openPage({ receiver, storage: opened.storage });
      await later.page.verifyRestored();
      assert.doesNotMatch(later.page.ui.result, /尚未放入书库/, `attempted ${attempted}`);
      assert.match(later.page.ui.result, attempted ? /结果未确认，这次无线传输也已经结束/ : /这次无线传输已经结束，本页暂存的 1 个文件没有发布/);
      assert.equal(later.page.controls().finalizeVisible, false);
      assert.equal(later.storage.items.size, 0, "the ended session's batch is not restored again");
    }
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

describe("batch hand-off", () => {
  // Announces `files` and offers the first `offered` of them.
  async function handOver(h, files, offered) {
    await idle();
    h.announce(files);
    await idle();
    for (let i = 0; i < offered; i++) {
      h.offer(files[i], i, files.length);
      await idle();
    }
  }

  test("a parent's error during an upload or a publication waits for the request to end", async () => {
    // During an upload: the picker stays closed, and the end of the upload hands the page back.
    const receiver = new FakeReceiver();
    const h = openHandoff(receiver);
    const files = [book("a.epub"), book("b.epub")];
    await handOver(h, files, 0);
    receiver.uploadFaults.push("hold");
    h.offer(files[0], 0, 2);
    await idle();
    h.post(T.ERROR, { message: "个人书库页面出错了。" });
    await idle();
    assert.equal(h.page.state.receiving, true);
    assert.equal(h.page.controls().inputDisabled, true, "the picker is not live under the upload");
    assert.equal(h.page.controls().finalizeVisible, false);
    receiver.release();
    await idle();
    assert.equal(h.page.ui.result, "个人书库页面出错了。", "no advice to wait for a hand-off that is over");
    assert.equal(h.page.ui.manualPanel, true);
    assert.equal(h.page.controls().finalizeVisible, true);
    assert.deepEqual(rows(h.page.handoffQueue), ["a.epub 已暂存", "b.epub 未交出"]);

    // During a publication: no second completion, and the parent hears of the success only.
    const receiver2 = new FakeReceiver();
    const p = openHandoff(receiver2);
    await handOver(p, [book("a.epub")], 1);
    receiver2.completeFaults.push("hold");
    p.post(T.BATCH_COMPLETE, { fileCount: 1 });
    await idle();
    p.post(T.ERROR, {});
    await idle();
    assert.equal(p.page.controls().finalizeVisible, false);
    await p.page.complete();
    assert.equal(receiver2.requests.filter((r) => r === "POST /api/session/complete").length, 1);
    receiver2.release();
    await idle();
    assert.match(p.page.ui.result, /^全部完成：1 个文件/);
    assert.equal(p.said(T.SESSION_CLOSING).length, 1);
    assert.equal(p.said(T.ERROR).length, 0);
  });

  test("the warning panel's text fits the situation", async () => {
    const PUBLISH = "已暂存的文件还没有放入书库。不再补发文件时，点击下方按钮发布；结束无线传输时，没有发布的文件不会保留。";
    const LEGACY = "文件已经接收到安全暂存区，但旧版公网页面可能无法确认整批完成。只有当个人书库页面已经显示全部文件接收完成时，才点击下方按钮。";
    // Manual mode after a partial failure: publishing is the user's call.
    const receiver = new FakeReceiver();
    const { page } = openPage({ receiver });
    receiver.uploadFaults.push("ok", { status: 413, body: { error: "file_too_large", message: "文件超过接收上限" } });
    page.pick([book("a.epub"), book("b.epub")]);
    await page.send();
    assert.deepEqual([page.controls().finalizeVisible, page.controls().finalizeText], [true, PUBLISH]);

    // A parent that never announces its batch: only it knows when all is sent.
    const legacy = openHandoff(new FakeReceiver());
    await idle();
    legacy.post(T.OFFER, { fileId: "file-0-0123456789abcdef", fileName: "a.epub", size: 10, data: book("a.epub") });
    await idle();
    legacy.clock.advance(HANDOFF_TIMING.manualFinalizeDelayMs);
    assert.deepEqual([legacy.page.controls().finalizeVisible, legacy.page.controls().finalizeText], [true, LEGACY]);
    // Once that parent is gone, there is no page to wait for.
    legacy.parent.closed = true;
    legacy.clock.advance(HANDOFF_TIMING.closedPollMs);
    assert.deepEqual([legacy.page.controls().finalizeVisible, legacy.page.controls().finalizeText], [true, PUBLISH]);
  });

  test("a resend refused before the receiver's name check keeps the book's may-be-staged mark", async () => {
    const receiver = new FakeReceiver();
    const { page } = openPage({ receiver });
    receiver.uploadFaults.push("ok", "lose-reply");
    page.pick([book("a.epub"), book("b.epub")]);
    await page.send();
    receiver.slotFaults.push({ status: 429, body: { error: "receiver_busy", message: "Kobo 正在接收另一个文件，请稍后重试" } });
    await page.send();
    assert.match(page.ui.result, /Kobo 正在接收另一个文件/);
    await page.send();
    assert.deepEqual(rows(page.queue), ["a.epub 已发布", "b.epub 已发布"], page.ui.result);
  });

  test("labels after a hand-off: all received is not a failure, books never offered say so", async () => {
    const receiver = new FakeReceiver();
    const h = openHandoff(receiver);
    const files = [book("a.epub", 5), book("b.epub", 7)];
    await handOver(h, files, 2);
    h.clock.advance(HANDOFF_TIMING.parentSilenceMs);
    await idle();
    assert.equal(h.page.ui.manualPanel, true);
    assert.deepEqual([h.page.ui.progress.state, h.page.ui.progress.percent, h.page.ui.progress.label, h.page.ui.progress.speed], ["", 100, "全部 2 个文件已暂存，尚未发布。", "等待发布"]);
    await h.page.complete();
    assert.deepEqual(rows(h.page.handoffQueue), ["a.epub 已发布", "b.epub 已发布"]);
  });

  test("time the phone spent locked does not count as the parent's silence", async () => {
    const h = openHandoff(new FakeReceiver());
    const files = [book("a.epub"), book("b.epub")];
    await handOver(h, files, 1);
    h.clock.advance(HANDOFF_TIMING.parentSilenceMs - 1000);
    h.local.document.visibilityState = "visible";
    h.local.dispatch("visibilitychange");
    h.clock.advance(HANDOFF_TIMING.parentSilenceMs - 1000);
    assert.equal(h.page.state.handoffActive, true, "the woken hand-off goes on");
    h.offer(files[1], 1, 2);
    await idle();
    assert.match(h.page.ui.result, /^已接收 2\/2 个文件/);
    h.clock.advance(HANDOFF_TIMING.parentSilenceMs);
    assert.equal(h.page.state.handoffActive, false);
  });

  test("texts: a sentence ends once before the next begins", async () => {
    const receiver = new FakeReceiver();
    const owner = openPage({ receiver });
    receiver.uploadFaults.push("ok", { status: 413, body: { error: "file_too_large", message: "文件超过接收上限" } });
    owner.page.pick([book("a.epub"), book("b.epub")]);
    await owner.page.send();
    const other = openPage({ receiver });
    other.page.pick([book("c.epub")]);
    await other.page.send();
    assert.match(other.page.ui.result, /请先核对传输状态。Kobo 上还有其他页面未完成的批次/);

    // The page's own watchdog texts end in a full stop already.
    const receiver2 = new FakeReceiver();
    const h = openHandoff(receiver2);
    await handOver(h, [book("a.epub")], 0);
    receiver2.uploadFaults.push("hang");
    h.offer(book("a.epub"), 0, 1);
    await idle();
    h.clock.advance(60000);
    await idle();
    assert.equal(
      h.page.ui.result,
      "自动接收 a.epub 失败：文件数据已经发出，但 Kobo 长时间没有确认保存。请保持页面不动，并检查 Kobo 是否休眠或断开 Wi-Fi。可以在下方重新选择文件。",
    );
  });

  test("only the opener, from the parent origin, with this hand-off's identifier, is heard", async () => {
    const h = openHandoff(new FakeReceiver());
    await idle();
    const stranger = new FakeWindow(PUBLIC, h.clock);
    const deliver = (event) => h.local.listeners.forEach((listener) => listener(event));
    const opener = h.local.handleOf(h.parent);
    const error = createHandoffMessage(T.ERROR, HANDOFF_ID, { message: "stop" });
    const start = createHandoffMessage(T.START_BATCH, HANDOFF_ID, { fileCount: 1, totalBytes: 10 });
    stranger.handleOf(h.local).postMessage(error, LOCAL);
    stranger.handleOf(h.local).postMessage(start, LOCAL);
    deliver({ data: error, origin: "https://evil.test", source: opener });
    deliver({ data: start, origin: "http://127.0.0.1:9", source: opener });
    deliver({ data: createHandoffMessage(T.ERROR, "handoff-fedcba9876543210", {}), origin: PUBLIC, source: opener });
    await idle();
    assert.equal(h.page.state.handoffActive, true);
    assert.equal(h.page.ui.handoffSummary, "等待批次信息");
    assert.equal(h.said(T.ERROR).length, 0);
    h.post(T.START_BATCH, { fileCount: 1, totalBytes: 10 });
    await idle();
    assert.equal(h.page.ui.handoffSummary, "已确认本次将接收 1 个文件。", "the real parent is heard");
  });

  test("a parent that hands over nothing within 20 s, and a reload, give the page back", async () => {
    const h = openHandoff(new FakeReceiver());
    await idle();
    h.clock.advance(HANDOFF_TIMING.firstFileWaitMs - 1);
    assert.equal(h.page.state.handoffActive, true);
    h.clock.advance(1);
    assert.equal(h.page.ui.result, "个人书库页面没有交出文件，可以在下方重新选择。");
    assert.equal(h.page.ui.manualPanel, true);
    assert.equal(h.page.controls().finalizeVisible, false);

    // A reload: the parent learns the conversation is over; the page asks the receiver, then offers the books.
    const receiver = new FakeReceiver();
    const before = openHandoff(receiver);
    await handOver(before, [book("a.epub"), book("b.epub")], 1);
    const after = openHandoff(receiver, before.storage);
    assert.equal(after.page.controls().finalizeVisible, false);
    await idle();
    assert.match(after.said(T.ERROR)[0].message, /^本页重新载入后无法继续自动接收。已接收的 1 个文件仍在本批次中/);
    assert.match(after.page.ui.result, /^本页重新载入后无法继续自动接收。已恢复本页未完成的批次：Kobo 已暂存 1 个文件/);
    assert.deepEqual([after.page.ui.manualPanel, after.page.controls().finalizeVisible, after.page.controls().finalizeText], [true, true, TEXT.finalizePublish]);
    await after.page.complete();
    assert.deepEqual([...receiver.library.keys()], ["a.epub"]);
  });
});

test("the series page shows each book's outcome, not a transfer that never ends", async () => {
  const receiver = new FakeReceiver({ keepReceiving: true });
  const clock = new FakeClock();
  const { page } = openPage({ receiver, clock });
  const parent = new FakeWindow(PUBLIC, clock);
  let local = null;
  parent.openWith((url) => {
    local = new FakeWindow(new URL(url).origin, clock);
    local.url = url;
    return local;
  });
  const target = { localUrl: LOCAL, ticket: receiver.ticket, fallbackUrl: `${LOCAL}/?ticket=${receiver.ticket}` };
  const client = createSeriesHandoffClient({ target, window: parent });
  const query = new URL(local.url).searchParams;
  runSeriesHandoff({
    page,
    win: local,
    opener: local.opener,
    handoffId: query.get("handoff"),
    parentOrigin: query.get("parentOrigin"),
    origin: LOCAL,
    ticket: receiver.ticket,
    fetch: receiver.fetch,
    upload: (options) => uploadWithProgress({ ...options, createRequest: receiver.createRequest, timers: clock, now: () => clock.now }),
  });
  const snapshot = await client.status();
  const batch = "series-batch-0123456789";
  await client.upload(book("a.epub"), snapshot, batch);
  assert.deepEqual([page.ui.progress.label, page.ui.progress.speed], ["a.epub 已暂存", "已暂存"]);
  await client.complete(snapshot, batch);
  assert.deepEqual([page.ui.progress.state, page.ui.progress.label], ["done", "a.epub 已发布"]);
  assert.deepEqual([...receiver.library.keys()], ["a.epub"]);

  receiver.uploadFaults.push({ status: 507, body: { error: "insufficient_storage", message: "Kobo 剩余空间不足" } });
  await assert.rejects(client.upload(book("b.epub"), snapshot, "series-batch-abcdefghijk"), { code: "RECEIVER_UPLOAD_FAILED" });
  assert.deepEqual([page.ui.progress.state, page.ui.progress.speed], ["failed", "发送失败"]);
  client.dispose();
});
