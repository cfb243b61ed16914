// The local page's side of the hand-offs from the public site's page: the
// batch protocol (announce, offers, completion) and the series bridge. Both
// drive the page's sender; a parent that errs, closes or falls silent hands
// the page back to the user with the received books kept in the batch.

import {
  FILE_STATE_LABELS,
  checkFilesForReceiver,
  createSeriesReceiverTransport,
  filePercentOf,
  formatBytes,
  normalizeTargetName,
  sendingLabel,
} from "./transfer.js";
import {
  HANDOFF_CAPABILITY_LIST,
  HANDOFF_MESSAGE_TYPES as T,
  SERIES_STATUS_TEXTS,
  createHandoffMessage,
  installSeriesHandoffBridge,
  isValidHandoffId,
  parseHandoffMessage,
} from "./handoff.js";
import { TEXT as PAGE_TEXT, sentence } from "./sender.js";

export const HANDOFF_TIMING = Object.freeze({
  readyIntervalMs: 1000,
  firstFileWaitMs: 20000,
  manualFinalizeDelayMs: 4000,
  // Between the files of an announced batch: the parent has them ready.
  parentSilenceMs: 30000,
  closedPollMs: 1000,
});

const TEXT = Object.freeze({
  handoffIntro: "当前页面由 Kobo 在局域网内提供，正在接收个人书库页面已经选择好的文件。文件不会经过公网服务器。",
  verifying: "正在验证连接票据……",
  waitingForFiles: "已连接到个人书库页面，等待接收文件……",
  parentGaveNothing: "个人书库页面没有交出文件，可以在下方重新选择。",
  badStartBatch: "批次开始信息无效",
  badOffer: "个人书库页面传来的文件数据无效",
  badOfferFallback: "自动转交的数据无效，请在下方重新选择文件。",
  awaitingKobo: "等待 Kobo 保存",
  badBatchComplete: "整批完成信息与已接收文件不一致",
  parentAborted: "个人书库页面中止了本次传书。",
  manualFinalizeHint: "文件已安全暂存，但尚未放入书库目录。如果个人书库页面已显示全部接收完成，请点击“完成本次传书”。",
  parentClosed: "个人书库页面已经关闭，不会再交出文件。",
  parentSilent: "个人书库页面超过 30 秒没有继续交出文件，本页已改为手动完成。",
  restored: "本页重新载入后无法继续自动接收。",
  neverOffered: "未交出",
});

const keptBooksText = (count) =>
  count > 0
    ? `已接收的 ${count} 个文件仍在本批次中：可以点击“完成本次传书”发布，或在下方选择其余文件继续发送。`
    : "可以在下方重新选择文件。";

function isPositiveSafeInteger(value) {
  return Number.isSafeInteger(value) && value > 0;
}

function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The announced batch of a "start-batch" message, or null when it is not
// consistent: counts, identifier, and a file list whose names are distinct
// queue keys and whose sizes add up to the total.
export function readStartBatch(message) {
  const { fileCount, totalBytes, batchId, files } = message;
  if (!isPositiveSafeInteger(fileCount) || !isPositiveSafeInteger(totalBytes)) return null;
  if (batchId !== undefined && !(isValidHandoffId(batchId) && batchId.length <= 80)) return null;
  if (files === undefined || (Array.isArray(files) && files.length === 0)) {
    return { fileCount, totalBytes, batchId, files: [] };
  }
  if (!Array.isArray(files) || files.length !== fileCount) return null;
  const keys = new Set();
  let sum = 0;
  for (const entry of files) {
    if (!isRecord(entry) || typeof entry.name !== "string" || entry.name === "" || !isPositiveSafeInteger(entry.size)) {
      return null;
    }
    const key = normalizeTargetName(entry.name);
    if (keys.has(key)) return null;
    keys.add(key);
    sum += entry.size;
  }
  if (sum !== totalBytes) return null;
  return { fileCount, totalBytes, batchId, files: files.map(({ name, size }) => ({ name, size })) };
}

function dataLength(data) {
  if (data instanceof ArrayBuffer) return data.byteLength;
  if (ArrayBuffer.isView(data)) return data.byteLength;
  if (typeof Blob === "function" && data instanceof Blob) return data.size;
  return -1;
}

// Whether an "offer" fits the batch: `files` is the announced list (possibly
// empty), `expectedFileCount` the announced count (0 when none), `completed`
// the files received so far.
export function isAcceptableOffer(message, { files, expectedFileCount, completed }) {
  if (!isValidHandoffId(message.fileId) || typeof message.fileName !== "string") return false;
  if (!isPositiveSafeInteger(message.size) || dataLength(message.data) !== message.size) return false;
  if (files.length > 0) {
    const entry = files[completed];
    if (!entry || normalizeTargetName(entry.name) !== normalizeTargetName(message.fileName) || entry.size !== message.size) {
      return false;
    }
  }
  if (expectedFileCount > 0 && (message.totalFiles !== expectedFileCount || message.fileIndex !== completed)) return false;
  return true;
}

// Runs the batch hand-off on `page` (the sender). `win` gives the timers and
// the message events, `opener` the parent window. The page's state changes
// only through the sender's operations.
export function runBatchHandoff({ page, win, opener, handoffId, parentOrigin, timing = HANDOFF_TIMING }) {
  const { ui, state, handoffQueue } = page;
  let expectedFileCount = 0;
  let expectedTotalBytes = 0;
  let announcedFiles = [];
  let readyTimer = null;
  let waitTimer = null;
  let silenceTimer = null;
  let manualFinalizeTimer = null;
  let closedTimer = null;

  const completed = () => state.batch.completed;
  const idle = () => !state.receiving && !state.closing && !state.finished;
  const allReceived = () => expectedFileCount > 0 && completed() === expectedFileCount;

  function post(type, payload) {
    opener.postMessage(createHandoffMessage(type, handoffId, payload), parentOrigin);
  }

  function stopTimer(timer) {
    if (timer !== null) win.clearTimeout(timer);
    return null;
  }

  function stopAll() {
    if (readyTimer !== null) win.clearInterval(readyTimer);
    if (closedTimer !== null) win.clearInterval(closedTimer);
    readyTimer = closedTimer = null;
    waitTimer = stopTimer(waitTimer);
    silenceTimer = stopTimer(silenceTimer);
    manualFinalizeTimer = stopTimer(manualFinalizeTimer);
  }

  // Books the parent announced but never offered did not reach the receiver.
  function markNeverOffered() {
    for (const entry of handoffQueue.entries) {
      if (entry.kind === "waiting") handoffQueue.set(entry, "waiting", TEXT.neverOffered);
    }
  }

  // Gives the page back to the user, once any running request has ended:
  // the books received so far stay in the batch and can be completed by hand.
  function fallback(message) {
    stopAll();
    page.handBack(message, { allReceived: allReceived() });
  }

  // After an announcement and after each book, the parent has its next move
  // ready; a parent frozen in the background or gone quiet must not leave
  // the page waiting for good.
  function armSilence() {
    silenceTimer = stopTimer(silenceTimer);
    if (expectedFileCount === 0) return;
    silenceTimer = win.setTimeout(() => {
      silenceTimer = null;
      if (state.handoffActive && idle()) {
        const text = `${TEXT.parentSilent}${keptBooksText(completed())}`;
        post(T.ERROR, { message: text });
        fallback(text);
      }
    }, timing.parentSilenceMs);
  }

  function armFirstFileWait() {
    waitTimer = stopTimer(waitTimer);
    waitTimer = win.setTimeout(() => {
      waitTimer = null;
      if (state.handoffActive && completed() === 0 && !state.receiving && expectedFileCount === 0) {
        fallback(TEXT.parentGaveNothing);
      }
    }, timing.firstFileWaitMs);
  }

  // A locked phone freezes both windows; time spent asleep is nobody's
  // silence, so the waits start again when the page is shown.
  function onVisibility() {
    if (win.document?.visibilityState === "hidden" || !state.handoffActive) return;
    if (silenceTimer !== null) armSilence();
    if (waitTimer !== null) armFirstFileWait();
  }

  function sendReady() {
    const payload = { capabilities: [...HANDOFF_CAPABILITY_LIST] };
    const status = state.receiverStatus;
    if (status && status.acceptedExtensions) payload.acceptedExtensions = [...status.acceptedExtensions];
    if (status && status.maxBytes !== undefined) payload.maxBytes = status.maxBytes;
    post(T.READY, payload);
  }

  async function onStartBatch(message) {
    const batch = idle() && completed() === 0 ? readStartBatch(message) : null;
    if (!batch) {
      post(T.ERROR, { message: TEXT.badStartBatch });
      return;
    }
    try {
      checkFilesForReceiver(batch.files, await page.loadStatus());
    } catch (error) {
      post(T.ERROR, { message: error.message });
      fallback(error.message);
      return;
    }
    if (!state.handoffActive) return;
    if (batch.batchId !== undefined && !page.adoptBatchId(batch.batchId)) {
      post(T.ERROR, { message: TEXT.badStartBatch });
      return;
    }
    expectedFileCount = batch.fileCount;
    expectedTotalBytes = batch.totalBytes;
    announcedFiles = batch.files;
    handoffQueue.clear();
    for (const file of announcedFiles) handoffQueue.addRow(file.name, file.size, "waiting", FILE_STATE_LABELS.waiting);
    if (readyTimer !== null) win.clearInterval(readyTimer);
    readyTimer = null;
    manualFinalizeTimer = stopTimer(manualFinalizeTimer);
    ui.handoffSummary = `已确认本次将接收 ${expectedFileCount} 个文件。`;
    page.setResult(`已确认本次将接收 ${expectedFileCount} 个文件。`);
    armSilence();
    page.changed();
  }

  async function onOffer(message) {
    if (!idle()) return;
    if (!isAcceptableOffer(message, { files: announcedFiles, expectedFileCount, completed: completed() })) {
      post(T.ERROR, { message: TEXT.badOffer });
      fallback(TEXT.badOfferFallback);
      return;
    }
    manualFinalizeTimer = stopTimer(manualFinalizeTimer);
    silenceTimer = stopTimer(silenceTimer);
    if (announcedFiles.length === 0) {
      announcedFiles = [{ name: message.fileName, size: message.size }];
      handoffQueue.clear();
      handoffQueue.addRow(message.fileName, message.size, "waiting", FILE_STATE_LABELS.waiting);
    }
    const entry = handoffQueue.find(message.fileName);
    if (readyTimer !== null) win.clearInterval(readyTimer);
    readyTimer = null;
    const type = typeof message.mimeType === "string" && message.mimeType !== "" ? message.mimeType : "application/octet-stream";
    const file = new File([message.data], message.fileName, { type });
    const progressContext = {
      fileName: message.fileName,
      fileNumber: completed() + 1,
      totalFiles: expectedFileCount > 0 ? expectedFileCount : completed() + 1,
      totalBytes: expectedTotalBytes > 0 ? expectedTotalBytes : state.batch.receivedBytes + message.size,
    };
    let failure = null;
    await page.whileReceiving(async () => {
      page.setResult(`正在接收 ${message.fileName}……请保持当前页面在前台。`);
      handoffQueue.set(entry, "sending", sendingLabel(0));
      page.changed();
      try {
        const { uploaded, fileName } = await page.uploadInto(file, progressContext, (event) => {
          const filePercent = filePercentOf(event.loaded, event.total);
          let label = sendingLabel(filePercent);
          if (event.phase === "awaiting-kobo") label = TEXT.awaitingKobo;
          else if (event.phase === "stalled") label = `连接停滞 ${filePercent}%`;
          handoffQueue.set(entry, "sending", label);
          page.changed();
          post(T.PROGRESS, {
            bytesPerSecond: event.bytesPerSecond,
            fileId: message.fileId,
            fileName: message.fileName,
            loaded: event.loaded,
            phase: event.phase,
            total: event.total,
          });
        });
        handoffQueue.set(entry, "done", FILE_STATE_LABELS.staged);
        const countText = expectedFileCount > 0 ? `/${expectedFileCount}` : "";
        page.setResult(`已接收 ${completed()}${countText} 个文件：${fileName}，等待整批发布确认。`);
        post(T.COMPLETE, {
          bytes: uploaded ? uploaded.bytes : file.size,
          fileId: message.fileId,
          fileName,
          sha256: uploaded ? uploaded.sha256 : undefined,
        });
      } catch (error) {
        failure = error;
        handoffQueue.set(entry, "error", FILE_STATE_LABELS.error);
        post(T.ERROR, { fileId: message.fileId, fileName: message.fileName, message: error.message });
      }
    });
    // The parent may have given up while the book was on its way.
    if (!state.handoffActive) {
      markNeverOffered();
      page.changed();
      return;
    }
    if (failure) {
      fallback(`自动接收 ${message.fileName} 失败：${sentence(failure.message)}可以在下方重新选择文件。`);
      markNeverOffered();
      page.changed();
      return;
    }
    if (expectedFileCount > 0) {
      armSilence();
      return;
    }
    manualFinalizeTimer = win.setTimeout(() => {
      manualFinalizeTimer = null;
      if (state.handoffActive && expectedFileCount === 0) page.offerLegacyFinalize(TEXT.manualFinalizeHint);
    }, timing.manualFinalizeDelayMs);
  }

  function onBatchComplete(message) {
    const consistent =
      idle() && completed() > 0 && message.fileCount === completed() && (expectedFileCount === 0 || expectedFileCount === completed());
    if (!consistent) {
      post(T.ERROR, { message: TEXT.badBatchComplete });
      return;
    }
    manualFinalizeTimer = stopTimer(manualFinalizeTimer);
    silenceTimer = stopTimer(silenceTimer);
    page.complete();
  }

  function onMessage(event) {
    if (!state.handoffActive || event.source !== opener || event.origin !== parentOrigin) return;
    const message = parseHandoffMessage(event.data, { handoffId });
    if (!message) return;
    if (message.type === T.START_BATCH) onStartBatch(message);
    else if (message.type === T.OFFER) onOffer(message);
    else if (message.type === T.BATCH_COMPLETE) onBatchComplete(message);
    else if (message.type === T.ERROR) {
      fallback(typeof message.message === "string" && message.message !== "" ? message.message : TEXT.parentAborted);
    }
  }

  // The completion, by the parent or by the warning panel's button, is told to the parent.
  page.hooks.completed = (receipt, fileCount) => {
    stopAll();
    post(T.SESSION_CLOSING, {
      batchId: state.batch.id,
      closing: receipt.closing,
      closesInMs: receipt.closesInMs,
      fileCount,
      published: true,
    });
  };
  page.hooks.completionFailed = (text) => post(T.ERROR, { message: text });
  page.hooks.handedBack = () => {
    stopAll();
    markNeverOffered();
  };

  page.beginHandoff();
  ui.intro = TEXT.handoffIntro;
  ui.manualPanel = false;
  ui.handoffPanel = true;
  win.addEventListener("message", onMessage);
  win.addEventListener("visibilitychange", onVisibility);

  // A reload keeps the books but not the conversation: the parent has moved on.
  if (completed() > 0) {
    const text = `${TEXT.restored}${keptBooksText(completed())}`;
    post(T.ERROR, { message: text });
    fallback(TEXT.restored);
    page.verifyRestored(TEXT.restored);
    return { fallback };
  }

  page.setResult(TEXT.verifying);
  page.changed();
  closedTimer = win.setInterval(() => {
    if (opener.closed && state.handoffActive && !state.receiving) fallback(`${TEXT.parentClosed}${keptBooksText(completed())}`);
  }, timing.closedPollMs);
  page.loadStatus().then(
    () => {
      if (!state.handoffActive) return;
      page.setResult(TEXT.waitingForFiles);
      page.changed();
      sendReady();
      readyTimer = win.setInterval(sendReady, timing.readyIntervalMs);
      armFirstFileWait();
    },
    (error) => {
      if (state.handoffActive) fallback(`${error.message}，请从个人书库页面重新打开。`);
    },
  );
  return { fallback };
}

// The series bridge on this page, uploading to its own origin. `upload` is
// the transport's upload operation (uploadWithProgress unless a test drives it).
export function runSeriesHandoff({ page, win, opener, handoffId, parentOrigin, origin, ticket, fetch, upload }) {
  const { ui } = page;
  ui.intro = TEXT.handoffIntro;
  ui.manualPanel = false;
  page.setResult(SERIES_STATUS_TEXTS.intro);
  page.changed();
  const transportOptions = { target: () => ({ localUrl: origin, ticket }), fetch };
  if (upload) transportOptions.upload = upload;
  const transport = createSeriesReceiverTransport(transportOptions);
  const size = (bytes) => `${formatBytes(bytes)} / ${formatBytes(bytes)}`;
  // Each book is its own batch: the block ends with that book's outcome.
  let lastBook = null;
  const pageTransport = {
    status: () => transport.status(),
    async complete(snapshot, batchId) {
      const receipt = await transport.complete(snapshot, batchId);
      if (lastBook) {
        page.showProgressEnd({ state: "done", label: `${lastBook.name} ${FILE_STATE_LABELS.published}`, bytes: size(lastBook.size), speed: PAGE_TEXT.finished });
        page.changed();
      }
      return receipt;
    },
    async upload(file, snapshot, batchId, onProgress) {
      lastBook = null;
      try {
        const stored = await transport.upload(file, snapshot, batchId, (event) => {
          page.showProgress(event, { fileName: file.name, fileNumber: 1, totalFiles: 1, totalBytes: file.size });
          page.changed();
          onProgress(event);
        });
        lastBook = { name: file.name, size: file.size };
        page.showProgressEnd({ label: `${file.name} ${FILE_STATE_LABELS.staged}`, bytes: size(file.size), speed: FILE_STATE_LABELS.staged });
        page.changed();
        return stored;
      } catch (error) {
        page.markProgressFailed(error.message);
        page.changed();
        throw error;
      }
    },
  };
  let bridge;
  try {
    bridge = installSeriesHandoffBridge({
      window: win,
      opener,
      parentOrigin,
      handoffId,
      transport: pageTransport,
      onStatus: (text) => {
        page.setResult(text);
        page.changed();
      },
    });
  } catch (error) {
    ui.manualPanel = true;
    page.setResult(error.message);
    page.changed();
    return null;
  }
  win.addEventListener("pagehide", (event) => {
    if (!event.persisted) bridge.dispose();
  });
  return bridge;
}
