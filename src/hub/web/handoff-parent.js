// Hands the chosen books to the device's local page, window to window: the
// public page never talks to the receiver itself (browsers refuse a public
// page's requests into the home network). The books page uses the batch
// protocol, with each book's bytes in its message; the series protocol is
// here too, for a page that asks for it, with the batch one as its fallback.
// Either way every book ends in a state that says what really happened to it.

import {
  HANDOFF_MESSAGE_TYPES as T,
  SERIES_ERROR_TEXTS,
  buildLocalHandoffUrl,
  createHandoffId,
  createHandoffMessage,
  createSeriesHandoffClient,
  parseHandoffMessage,
} from "./handoff.js";
import { readLimits, refusalReason } from "./books.js";

export const HANDOFF_TEXT = Object.freeze({
  opening: "正在打开 Kobo 本地页面……请允许弹出窗口，并保持两个页面都打开。",
  connected: "已连接到 Kobo 本地页面，正在逐本交付。",
  publishing: "正在请 Kobo 把已接收的书放入书库……",
  pageClosed: "Kobo 本地页面已关闭。",
  noAnswer: "Kobo 本地页面没有回应。请确认手机或电脑与 Kobo 连接同一个 Wi-Fi，再重试。",
  stopped: "本次交付已中止。",
  notConfirmed: "Kobo 没有确认整批发布",
  keptOnDevice: "可在 Kobo 本地页面点击“完成本次传书”发布",
  nothingToSend: "没有可以发送的文件",
});

export const PARENT_TIMING = Object.freeze({
  // How long the local page may take to load and answer; and then, between
  // two of its messages about one book, how long it may stay silent.
  answerMs: 30000,
  closedPollMs: 500,
});

// Failures after which the local page can take nothing more in this session.
const FATAL_SERIES_CODES = new Set([
  "LOCAL_PAGE_CLOSED",
  "SERIES_TIMEOUT",
  "SERIES_CLOSED",
  "SERIES_UNSUPPORTED",
  "RECEIVER_OFFLINE",
  "RECEIVER_SESSION_CHANGED",
  "RECEIVER_STATUS",
  "SERIES_TARGET",
  "SERIES_REQUEST",
]);

// A copy of the book held in memory. A picked file is readable only by this
// page's own process: handed over as it is, the local page (another site,
// so another process) may not read it, and its upload is refused. One book
// is copied at a time, just before it goes. (Chromium refuses the local
// page's upload of any blob it received from this page, in memory or not;
// batch offers therefore carry an ArrayBuffer.)
async function inMemory(file) {
  return new File([await file.arrayBuffer()], file.name, { type: file.type, lastModified: file.lastModified });
}

function fallbackUrlOf(target) {
  const url = new URL("/", target.localUrl);
  url.searchParams.set("ticket", target.ticket);
  return url.toString();
}

// Starts a hand-off. Call it straight from the user's click: the local page's
// window is opened before this returns, and browsers allow that only there.
//
// `target`: { localUrl, ticket } from the hub. `books`: [{ id, file }].
// `events`: onProgress(id, {phase, loaded, total}), onSettle(id, state,
// reason), onStatus(text). `protocol`: "batch" opens the local page for the
// batch protocol; "series" asks for the series protocol and falls back to the
// batch one when the page answers in that. Returns { done }: a promise of
// { protocol, closing, error } once every book has ended.
export function startHandoff({ window: win, target, books, events, protocol = "batch", timing = PARENT_TIMING }) {
  const localUrl = new URL(target.localUrl).origin;
  let popup = null;
  let client = null;
  let handoffId;
  if (protocol === "series") {
    // The series client opens the window; the shim lets the batch side know
    // which window that is, to check every message's source.
    const shim = {
      crypto: win.crypto,
      location: win.location,
      setTimeout: (fn, ms) => win.setTimeout(fn, ms),
      clearTimeout: (id) => win.clearTimeout(id),
      setInterval: (fn, ms) => win.setInterval(fn, ms),
      clearInterval: (id) => win.clearInterval(id),
      addEventListener: (type, fn) => win.addEventListener(type, fn),
      removeEventListener: (type, fn) => win.removeEventListener(type, fn),
      open: (url, name) => (popup = win.open(url, name)),
    };
    client = createSeriesHandoffClient({
      target: { localUrl, ticket: target.ticket, fallbackUrl: fallbackUrlOf(target) },
      window: shim,
      timeoutMs: timing.answerMs,
      closedPollMs: timing.closedPollMs,
    });
    handoffId = client.handoffId;
  } else {
    handoffId = createHandoffId(win.crypto);
    popup = win.open(buildLocalHandoffUrl(fallbackUrlOf(target), handoffId, win.location.origin), "_blank");
    if (!popup) throw new Error(SERIES_ERROR_TEXTS.LOCAL_POPUP_BLOCKED);
  }
  events.onStatus(HANDOFF_TEXT.opening);

  // Whichever "ready" comes first decides the protocol.
  const batchLink = createBatchLink(win, popup, localUrl, handoffId, timing);
  const batchReady = batchLink.next((m) => m.type === T.READY).then((ready) => {
    if (!ready) throw Object.assign(new Error(HANDOFF_TEXT.noAnswer), { code: popup.closed ? "LOCAL_PAGE_CLOSED" : "" });
    return { protocol: "batch", ready };
  });
  const chosen = client ? Promise.race([client.ready.then(() => ({ protocol: "series" })), batchReady]) : batchReady;

  const done = chosen.then(
    async (choice) => {
      events.onStatus(HANDOFF_TEXT.connected);
      if (choice.protocol === "series") {
        batchLink.close();
        return { protocol: "series", ...(await runSeries(client, books, events)) };
      }
      if (client) client.dispose();
      return { protocol: "batch", ...(await runBatch(batchLink, choice.ready, books, events)) };
    },
    (error) => {
      // The page never answered (or was closed first).
      batchLink.close();
      if (client) client.dispose();
      const reason = error && error.code === "LOCAL_PAGE_CLOSED" ? HANDOFF_TEXT.pageClosed : HANDOFF_TEXT.noAnswer;
      for (const book of books) events.onSettle(book.id, "not-sent", "");
      events.onStatus(reason);
      return { protocol: null, closing: false, error: reason };
    },
  );
  return { done, handoffId };
}

async function runSeries(client, books, events) {
  let snapshot;
  try {
    snapshot = await client.status();
  } catch (error) {
    for (const book of books) events.onSettle(book.id, "not-sent", "");
    events.onStatus(error.message);
    return { closing: false, error: error.message };
  }
  const limits = readLimits(snapshot);
  const batchId = createHandoffId();
  const stored = [];
  let stop = null;
  for (const book of books) {
    if (stop) {
      events.onSettle(book.id, "not-sent", "");
      continue;
    }
    const reason = refusalReason(book.file, limits);
    if (reason) {
      events.onSettle(book.id, "refused", reason);
      continue;
    }
    events.onProgress(book.id, { phase: "sending", loaded: 0, total: book.file.size });
    try {
      await client.upload(await inMemory(book.file), snapshot, batchId, (progress) => {
        if (progress && typeof progress === "object") events.onProgress(book.id, progress);
      });
      events.onSettle(book.id, "stored");
      stored.push(book);
    } catch (error) {
      events.onSettle(book.id, "failed", error.message);
      if (FATAL_SERIES_CODES.has(error.code)) stop = error.message;
    }
  }
  if (stored.length === 0) {
    client.dispose();
    if (stop) events.onStatus(stop);
    return { closing: false, error: stop };
  }
  events.onStatus(HANDOFF_TEXT.publishing);
  try {
    const receipt = await client.complete(snapshot, batchId);
    if (!receipt || receipt.published !== true || receipt.fileCount !== stored.length) {
      throw new Error(HANDOFF_TEXT.notConfirmed);
    }
    for (const book of stored) events.onSettle(book.id, "published");
    return { closing: receipt.closing === true, error: stop };
  } catch (error) {
    for (const book of stored) events.onSettle(book.id, "not-published", error.message);
    return { closing: false, error: error.message };
  } finally {
    client.dispose();
  }
}

// The batch protocol's messages from the opened window, with the checks of
// source, origin and identifier, and a wait that ends when the page closes
// or stays silent too long.
function createBatchLink(win, popup, localOrigin, handoffId, timing) {
  const waiters = [];
  const link = {
    closed: false,
    post(type, payload) {
      popup.postMessage(createHandoffMessage(type, handoffId, payload), localOrigin);
    },
    // Resolves with the first message `accept` takes, or with null when the
    // page closes or says nothing for the answer time. `onOther` sees the rest.
    next(accept, onOther = () => {}) {
      return new Promise((resolve) => {
        const waiter = { accept, onOther, resolve, timer: null };
        waiter.arm = () => {
          if (waiter.timer !== null) win.clearTimeout(waiter.timer);
          waiter.timer = win.setTimeout(() => finish(waiter, null), timing.answerMs);
        };
        waiter.arm();
        waiters.push(waiter);
      });
    },
    close() {
      link.closed = true;
      win.removeEventListener("message", onMessage);
      win.clearInterval(closedTimer);
      for (const waiter of [...waiters]) finish(waiter, null);
    },
  };
  function finish(waiter, value) {
    const at = waiters.indexOf(waiter);
    if (at < 0) return;
    waiters.splice(at, 1);
    win.clearTimeout(waiter.timer);
    waiter.resolve(value);
  }
  function onMessage(event) {
    if (!popup || event.source !== popup || event.origin !== localOrigin) return;
    const message = parseHandoffMessage(event.data, { handoffId });
    if (!message) return;
    for (const waiter of [...waiters]) {
      if (waiter.accept(message)) finish(waiter, message);
      else {
        waiter.arm();
        waiter.onOther(message);
      }
    }
  }
  const closedTimer = win.setInterval(() => {
    if (popup && popup.closed) {
      for (const waiter of [...waiters]) finish(waiter, null);
    }
  }, timing.closedPollMs);
  win.addEventListener("message", onMessage);
  return link;
}

async function runBatch(link, ready, books, events) {
  const limits = readLimits(ready);
  const sendable = [];
  for (const book of books) {
    const reason = refusalReason(book.file, limits);
    if (reason) events.onSettle(book.id, "refused", reason);
    else sendable.push(book);
  }
  if (sendable.length === 0) {
    link.post(T.ERROR, { message: HANDOFF_TEXT.nothingToSend });
    link.close();
    return { closing: false, error: null };
  }
  const files = sendable.map((b) => ({ name: b.file.name, size: b.file.size }));
  const batchId = createHandoffId();
  link.post(T.START_BATCH, { fileCount: files.length, totalBytes: files.reduce((s, f) => s + f.size, 0), batchId, files });

  const stored = [];
  let stop = null;
  for (const [index, book] of sendable.entries()) {
    if (stop) {
      events.onSettle(book.id, "not-sent", "");
      continue;
    }
    const fileId = createHandoffId();
    // Bytes, not the file: see inMemory.
    const data = await book.file.arrayBuffer();
    events.onProgress(book.id, { phase: "sending", loaded: 0, total: book.file.size });
    link.post(T.OFFER, { fileId, fileName: book.file.name, size: book.file.size, data, mimeType: book.file.type || undefined, totalFiles: files.length, fileIndex: index });
    const answer = await link.next(
      (m) => (m.type === T.COMPLETE && m.fileId === fileId) || m.type === T.ERROR,
      (m) => {
        if (m.type === T.PROGRESS && m.fileId === fileId) events.onProgress(book.id, m);
      },
    );
    if (answer && answer.type === T.COMPLETE) {
      events.onSettle(book.id, "stored");
      stored.push(book);
      continue;
    }
    // The local page gives up the hand-off after any error: the rest stay here.
    const message = answer && typeof answer.message === "string" ? answer.message : HANDOFF_TEXT.pageClosed;
    if (answer && answer.fileId === fileId) events.onSettle(book.id, "failed", message);
    else events.onSettle(book.id, "not-sent", "");
    stop = message;
  }
  if (stop) {
    for (const book of stored) events.onSettle(book.id, "not-published", HANDOFF_TEXT.keptOnDevice);
    link.close();
    events.onStatus(stop);
    return { closing: false, error: stop };
  }
  events.onStatus(HANDOFF_TEXT.publishing);
  link.post(T.BATCH_COMPLETE, { fileCount: stored.length });
  const closing = await link.next((m) => m.type === T.SESSION_CLOSING || (m.type === T.ERROR && !m.fileId));
  link.close();
  if (closing && closing.type === T.SESSION_CLOSING && closing.published === true && closing.fileCount === stored.length) {
    for (const book of stored) events.onSettle(book.id, "published");
    return { closing: closing.closing === true, error: null };
  }
  const reason = closing && typeof closing.message === "string" ? closing.message : HANDOFF_TEXT.notConfirmed;
  for (const book of stored) events.onSettle(book.id, "not-published", reason);
  return { closing: false, error: reason };
}
