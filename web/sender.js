// The page's state machine: sending the queue into the open batch, one upload
// at a time, and publishing the batch. It talks to the receiver through a
// small client and describes what the page shows in `ui`; the view draws it.

import {
  FILE_STATE_LABELS,
  apiUrl,
  checkFilesForReceiver,
  completionMessage,
  createReceiverStatusQuery,
  fileCheckMessage,
  filePercentOf,
  formatBytes,
  formatRate,
  requestCompletion,
  sendingLabel,
  uploadWithProgress,
} from "./transfer.js";
import { isValidSeriesBatchId } from "./handoff.js";
import { TransferQueue, forgetBatch, keyOf, loadBatch, newBatch, saveBatch, stagedKeys, unstorableNameMessage } from "./queue.js";

export const WAIT_LIMITS = Object.freeze({
  statusMs: 15000,
  completionMs: 60000,
});

export const TEXT = Object.freeze({
  manualIntro: "当前页面由 Kobo 在局域网内提供。请选择文件，文件不会经过公网服务器。",
  waitingForPick: "等待选择文件。",
  noTicket: "缺少连接票据，请从个人书库页面重新进入。",
  noFiles: "尚未选择文件",
  finished: "已完成",
  send: "发送到 Kobo",
  progressIdle: "等待开始",
  transferEnded: "传输已结束，文件没有全部发送。",
  awaitingStorage: "等待存储确认",
  stalled: "连接停滞",
  statusTimeout: "Kobo 超过 15 秒没有回应状态查询，可能已休眠或断开 Wi-Fi；请唤醒 Kobo 后重试，尚未发送新的文件",
  completionTimeout: "Kobo 超过 60 秒没有答复发布结果，可能已休眠或断开 Wi-Fi",
  publishingSpeed: "等待 Kobo 确认",
  publishFailedLabel: "整批发布没有完成，文件仍在 Kobo 暂存区。",
  publishFailedSpeed: "发布失败",
  unconfirmedLabel: "发布结果未确认",
  unconfirmedSpeed: "未确认",
  unpublished: "未发布",
  allStagedSpeed: "等待发布",
  checkingRestored: "正在向 Kobo 核对本页上次未完成的批次……",
  // The warning panel's text, by what the user is asked to decide.
  finalizeLegacy: "文件已经接收到安全暂存区，但旧版公网页面可能无法确认整批完成。只有当个人书库页面已经显示全部文件接收完成时，才点击下方按钮。",
  finalizePublish: "已暂存的文件还没有放入书库。不再补发文件时，点击下方按钮发布；结束无线传输时，没有发布的文件不会保留。",
  finalizeUnconfirmed: "上次发布没有收到 Kobo 的答复，结果未确认。点击下方按钮可以向 Kobo 核对，已发布的批次不会重复发布。",
  // The receiver's refusal of a name already in its staging directory.
  stagedExists: "同名文件已经存在",
  otherBatchOpen:
    "Kobo 上还有其他页面未完成的批次：请回到之前的传书页面完成它，或在 Kobo 上结束无线传输后重新开始。",
});

// Ends a sentence with "。" unless it already ends with a stop.
export function sentence(text) {
  return /[。！？]$/.test(text) ? text : `${text}。`;
}

// Upload refusals the receiver gives only after it found no book of that name staged.
const REFUSED_AFTER_CLASH_CHECK = new Set(["file_too_large", "storage_unavailable", "insufficient_storage", "upload_interrupted", "empty_file"]);

const publishingLabel = (count) => `正在把 ${count} 个文件放入 Kobo 书库……`;
const allStagedLabel = (count) => `全部 ${count} 个文件已暂存，尚未发布。`;
const unconfirmedText = (reason, count) =>
  `发布结果未确认：${sentence(reason)}这 ${count} 个文件可能已经放入书库，请在 Kobo 书库中查看；接收器仍开启时，可以点击“完成本次传书”核对，已发布的批次不会重复发布。`;
const restoredUnconfirmedText = (count) =>
  `本页重新载入前已请求发布 ${count} 个文件，但没有收到结果。请点击“完成本次传书”向 Kobo 核对，已发布的批次不会重复发布；也可以在 Kobo 书库中查看。`;
const restoredSessionOverText = (count, attempted) =>
  attempted
    ? `本页重新载入前已请求发布 ${count} 个文件，结果未确认，这次无线传输也已经结束。请在 Kobo 书库中查看；没有出现的书，请重新开启无线传输后再发送。`
    : `这次无线传输已经结束，本页暂存的 ${count} 个文件没有发布，Kobo 不会保留它们。请在 Kobo 上重新开启无线传输后再发送。`;
const restoredOfflineText = (count) =>
  `本页有 ${count} 个文件的批次尚未确认，但现在连不上 Kobo，无法核对。请唤醒 Kobo 并确认 Wi-Fi 后刷新本页。`;
const offerCompletion = (count) => `本批次已暂存的 ${count} 个文件仍可发布：请点击“完成本次传书”。`;
const restoredText = (count) =>
  `已恢复本页未完成的批次：Kobo 已暂存 ${count} 个文件，尚未放入书库。可以继续选择其余文件发送，或点击“完成本次传书”发布已暂存的文件。`;
const skippedStagedText = (count) => `已跳过 ${count} 个本批次已经暂存的文件，不会重复发送。`;
const sendingText = (count) => `正在发送 ${count} 个文件到 Kobo……请保持当前页面在前台。`;
const leftUnsentText = (count) => `另有 ${count} 个文件没有发送，仍留在队列中。`;

// The receiver as the page uses it, every wait bounded: status and completion
// by WAIT_LIMITS, uploads by their own watchdogs.
export function createReceiverClient({ fetch: fetchImpl, origin, ticket, timers = globalThis, createRequest, now, limits = WAIT_LIMITS }) {
  const status = createReceiverStatusQuery({
    fetch: fetchImpl,
    origin,
    ticket,
    timers,
    timeoutMs: limits.statusMs,
    timeoutMessage: TEXT.statusTimeout,
  });
  return {
    status,
    upload(file, batchId, onProgress) {
      const options = { body: file, url: apiUrl(origin, "/api/upload", ticket, { name: file.name, batch: batchId }), onProgress, timers };
      if (createRequest) options.createRequest = createRequest;
      if (now) options.now = now;
      return uploadWithProgress(options);
    },
    complete(batchId, expectedFileCount) {
      return requestCompletion({
        fetch: fetchImpl,
        origin,
        ticket,
        batchId,
        expectedFileCount,
        atLeast: true,
        timers,
        timeoutMs: limits.completionMs,
        timeoutMessage: TEXT.completionTimeout,
      });
    },
  };
}

const hiddenProgress = () => ({
  hidden: true,
  state: "",
  percent: 0,
  label: TEXT.progressIdle,
  title: "",
  bytes: "0 B / 0 B",
  speed: "计算中",
});

// `client` is the receiver (createReceiverClient or a test's stand-in);
// `storage` the tab's session storage (or null); `createId` makes batch
// identifiers; `onChange` runs after every change of state.
export function createTransferPage({ client, ticket, storage = null, createId, onChange = () => {} }) {
  const queue = new TransferQueue();
  const handoffQueue = new TransferQueue();
  const ui = {
    intro: TEXT.manualIntro,
    manualPanel: true,
    handoffPanel: false,
    handoffSummary: "等待批次信息",
    result: ticket === "" ? TEXT.noTicket : TEXT.waitingForPick,
    progress: hiddenProgress(),
    updateLink: false,
    // One-shot request to the view: "picker" moves focus to the file picker.
    focus: null,
  };
  const state = {
    batch: newBatch(createId()),
    receiving: false,
    closing: false,
    finished: false,
    finalizeOffered: false,
    // While the parent window drives the batch, it decides when to complete.
    handoffActive: false,
    // The panel was offered to a parent that never announces its batch.
    legacyFinalize: false,
    // A completion got no reply: the batch may be published already.
    unconfirmed: false,
    // A restored batch whose fate the receiver has not told yet.
    checkingRestored: false,
    receiverStatus: null,
  };
  // Hooks of the hand-off: told about every completion outcome and about the
  // page being handed back to the user.
  const hooks = { completed: () => {}, completionFailed: () => {}, handedBack: () => {} };
  // A hand-back asked for while a request runs, applied when it ends.
  let pendingHandBack = null;

  const changed = () => onChange();
  const setResult = (text) => {
    ui.result = ticket === "" ? TEXT.noTicket : text;
  };
  const persist = () => {
    if (ticket !== "") saveBatch(storage, ticket, state.batch);
  };
  const idle = () => !state.receiving && !state.closing && !state.finished;

  async function loadStatus() {
    state.receiverStatus = await client.status();
    return state.receiverStatus;
  }

  // Shows the receiver-update link only where the receiver offers updates.
  async function probeUpdates() {
    try {
      const status = await loadStatus();
      ui.updateLink = Array.isArray(status.capabilities) && status.capabilities.includes("receiver-update/v1");
    } catch {
      ui.updateLink = false;
    }
    changed();
  }

  // --- Progress block ---

  function showProgress(event, { fileName, fileNumber, totalFiles, totalBytes }) {
    const totalLoaded = Math.min(totalBytes, state.batch.receivedBytes + (event.loaded || 0));
    const percent = totalBytes > 0 ? Math.min(100, Math.round((100 * totalLoaded) / totalBytes)) : 0;
    let label = `正在接收 ${fileName}（${fileNumber}/${totalFiles}）`;
    let speed = formatRate(event.bytesPerSecond);
    if (event.phase === "awaiting-kobo") {
      label = `数据已到达网络层，等待 Kobo 写入并校验 ${fileName}（${fileNumber}/${totalFiles}）`;
      speed = TEXT.awaitingStorage;
    } else if (event.phase === "stalled") {
      label = `连接暂时没有进展 ${fileName}（${fileNumber}/${totalFiles}）`;
      speed = TEXT.stalled;
    }
    ui.progress = {
      hidden: false,
      state: event.phase === "stalled" ? "stalled" : "",
      percent,
      label,
      title: "",
      bytes: `${formatBytes(totalLoaded)} / ${formatBytes(totalBytes)}`,
      speed,
    };
  }

  function showProgressEnd({ state: kind = "", label, bytes, speed }) {
    ui.progress = { hidden: false, state: kind, percent: 100, label, title: "", bytes, speed };
  }

  function showAllStaged() {
    const bytes = formatBytes(state.batch.receivedBytes);
    showProgressEnd({ label: allStagedLabel(state.batch.completed), bytes: `${bytes} / ${bytes}`, speed: TEXT.allStagedSpeed });
  }

  function markProgressFailed(message) {
    Object.assign(ui.progress, { state: "failed", label: TEXT.transferEnded, title: message, speed: FILE_STATE_LABELS.error });
  }

  function showPublishing(count) {
    const bytes = formatBytes(state.batch.receivedBytes);
    ui.progress = { hidden: false, state: "", percent: 100, label: publishingLabel(count), title: "", bytes: `${bytes} / ${bytes}`, speed: TEXT.publishingSpeed };
  }

  function showPublished(fileCount) {
    const bytes = formatBytes(state.batch.receivedBytes);
    ui.progress = { hidden: false, state: "done", percent: 100, label: `${fileCount} 个文件已发布到 Kobo`, title: "", bytes: `${bytes} / ${bytes}`, speed: TEXT.finished };
  }

  // --- The batch ---

  function startNewBatch() {
    state.batch = newBatch(createId());
    state.finished = false;
    state.finalizeOffered = false;
    state.unconfirmed = false;
    // Books that were never sent stay queued for the new batch.
    queue.entries = queue.entries.filter((entry) => entry.kind !== "done" && entry.file);
    for (const entry of queue.entries) queue.set(entry, "waiting", FILE_STATE_LABELS.waiting);
    ui.progress = hiddenProgress();
  }

  function recordStaged(name, size) {
    const { batch } = state;
    batch.completed += 1;
    batch.receivedBytes += size;
    batch.staged.push({ name, size });
    batch.uncertain = batch.uncertain.filter((item) => item !== name);
    persist();
  }

  // Uploads one file into the open batch and records it. A resend whose
  // earlier attempt got no reply counts as staged when the receiver says the
  // name is already in its staging area: that attempt did arrive.
  async function uploadInto(file, progressContext, onEvent) {
    const { batch } = state;
    const name = file.name;
    const wasUncertain = batch.uncertain.includes(name);
    const problem = unstorableNameMessage(name) ?? fileCheckMessage(file, await loadStatus());
    if (problem) throw new Error(problem);
    if (!wasUncertain) {
      batch.uncertain.push(name);
      persist();
    }
    try {
      const uploaded = await client.upload(file, batch.id, (event) => {
        showProgress(event, progressContext);
        onEvent(event);
      });
      const bytes = Number.isSafeInteger(uploaded.bytes) && uploaded.bytes >= 0 ? uploaded.bytes : file.size;
      recordStaged(name, bytes);
      return { fileName: typeof uploaded.fileName === "string" ? uploaded.fileName : name, uploaded };
    } catch (error) {
      if (wasUncertain && error.status === 409 && error.code === "file_exists" && error.message === TEXT.stagedExists) {
        recordStaged(name, file.size);
        return { fileName: name, uploaded: null };
      }
      // Only a refusal given after the receiver's name-clash check proves that
      // the earlier attempt was not staged; a busy slot or a closed session
      // is refused before that check and proves nothing.
      if (error.status > 0 && REFUSED_AFTER_CLASH_CHECK.has(error.receiverCode)) {
        batch.uncertain = batch.uncertain.filter((item) => item !== name);
        persist();
      }
      throw error;
    }
  }

  function pick(selected) {
    if (state.receiving || state.closing) return;
    if (state.finished) startNewBatch();
    const added = queue.add(selected, stagedKeys(state.batch));
    const notes = [];
    for (const file of added.unstorable) notes.push(unstorableNameMessage(file.name));
    if (added.staged.length > 0) notes.push(skippedStagedText(added.staged.length));
    if (added.rejected.length > 0) notes.push(`已忽略 ${added.rejected.length} 个同名文件；Kobo 不会覆盖同名书籍。`);
    if (notes.length > 0) setResult(notes.join(""));
    changed();
  }

  function remove(entry) {
    if (!idle()) return;
    queue.remove(entry);
    changed();
  }

  function clear() {
    if (state.receiving || state.closing) return;
    if (state.finished) startNewBatch();
    queue.clear();
    ui.progress = hiddenProgress();
    changed();
  }

  async function send() {
    if (state.receiving || state.closing || ticket === "") return;
    // Books left unsent by a published batch go into a new one.
    if (state.finished) {
      if (queue.unsent().length === 0) return;
      startNewBatch();
    }
    const pending = queue.unsent();
    if (pending.length === 0) {
      await complete();
      return;
    }
    const { batch } = state;
    state.receiving = true;
    state.finalizeOffered = false;
    const totalFiles = batch.completed + pending.length;
    const totalBytes = batch.receivedBytes + pending.reduce((sum, entry) => sum + entry.size, 0);
    // An earlier message no longer applies; this one also keeps a place for
    // the focus the disabled send button gives up.
    setResult(sendingText(pending.length));
    changed();
    try {
      for (const entry of pending) {
        const problem = unstorableNameMessage(entry.name);
        if (problem) throw new Error(problem);
      }
      checkFilesForReceiver(
        pending.map((entry) => entry.file),
        await loadStatus(),
      );
    } catch (error) {
      state.receiving = false;
      state.finalizeOffered = batch.completed > 0;
      setResult(error.message);
      changed();
      return;
    }
    for (const entry of pending) {
      const progressContext = { fileName: entry.name, fileNumber: batch.completed + 1, totalFiles, totalBytes };
      queue.set(entry, "sending", sendingLabel(0));
      changed();
      try {
        const { fileName } = await uploadInto(entry.file, progressContext, (event) => {
          queue.set(entry, "sending", sendingLabel(filePercentOf(event.loaded, event.total)));
          changed();
        });
        queue.set(entry, "done", FILE_STATE_LABELS.staged);
        setResult(`已接收 ${batch.completed}/${totalFiles}：${fileName}`);
        changed();
      } catch (error) {
        queue.set(entry, "error", FILE_STATE_LABELS.error);
        let text = `已接收 ${batch.completed}/${totalFiles}，失败：${error.message}`;
        if (error.receiverCode === "batch_conflict") {
          text = sentence(text) + (batch.completed > 0 ? offerCompletion(batch.completed) : TEXT.otherBatchOpen);
        }
        setResult(text);
        markProgressFailed(error.message);
        state.receiving = false;
        state.finalizeOffered = batch.completed > 0;
        changed();
        return;
      }
    }
    state.receiving = false;
    changed();
    await complete();
  }

  // Runs one request of the hand-off or the completion with `receiving` set.
  // A hand-back asked for meanwhile waits for it to end: handing the page back
  // under a running request would let the user start a second one.
  async function whileReceiving(work) {
    state.receiving = true;
    state.finalizeOffered = false;
    try {
      return await work();
    } finally {
      state.receiving = false;
      const request = pendingHandBack;
      pendingHandBack = null;
      if (request) applyHandBack(request);
      changed();
    }
  }

  // Publishes the open batch. Only the books the receipt covers are marked
  // published: those this batch staged, and the unconfirmed ones when the
  // receipt counts exactly that many more.
  async function complete() {
    const { batch } = state;
    if (!idle() || batch.completed === 0) return;
    batch.attempted = true;
    persist();
    await whileReceiving(async () => {
      state.legacyFinalize = false;
      showPublishing(batch.completed);
      changed();
      try {
        const receipt = await client.complete(batch.id, batch.completed);
        const fileCount = receipt.fileCount;
        const covered = stagedKeys(batch);
        if (fileCount - batch.completed === batch.uncertain.length) {
          for (const name of batch.uncertain) covered.add(keyOf(name));
        }
        state.finished = true;
        state.unconfirmed = false;
        state.handoffActive = false;
        state.closing = receipt.closing !== false;
        for (const rows of [queue, handoffQueue]) {
          for (const entry of rows.entries) {
            if (covered.has(entry.key)) rows.set(entry, "done", FILE_STATE_LABELS.published);
          }
        }
        forgetBatch(storage, ticket);
        showPublished(fileCount);
        const left = queue.unsent().length;
        setResult(completionMessage(receipt, fileCount) + (left > 0 ? leftUnsentText(left) : ""));
        hooks.completed(receipt, batch.completed);
      } catch (error) {
        let text;
        if (error.noReply) {
          state.unconfirmed = true;
          text = unconfirmedText(error.message, batch.completed);
          Object.assign(ui.progress, { hidden: false, state: "stalled", label: TEXT.unconfirmedLabel, title: error.message, speed: TEXT.unconfirmedSpeed });
        } else {
          text = `文件已接收，但整批发布失败：${sentence(error.message)}请不要关闭无线传书。`;
          Object.assign(ui.progress, { hidden: false, state: "failed", label: TEXT.publishFailedLabel, title: error.message, speed: TEXT.publishFailedSpeed });
        }
        setResult(text);
        state.finalizeOffered = true;
        // The parent that gave up meanwhile must not hide what to do about this batch.
        if (pendingHandBack) pendingHandBack.keepResult = true;
        hooks.completionFailed(text);
      }
    });
  }

  // --- The hand-off's operations on the page ---

  function beginHandoff() {
    state.handoffActive = true;
  }

  // Takes the parent's batch identifier, only for a batch with nothing staged.
  function adoptBatchId(id) {
    if (!idle() || state.batch.completed > 0) return false;
    state.batch.id = id;
    persist();
    return true;
  }

  // Offers the completion to a parent that will never ask for it.
  function offerLegacyFinalize(text) {
    if (!idle() || state.batch.completed === 0) return;
    state.finalizeOffered = true;
    state.legacyFinalize = true;
    setResult(text);
    changed();
  }

  // Gives the page back to the user: the books received stay in the batch
  // and can be completed by hand. `allReceived` says every announced book
  // arrived, so the progress block must not read as a failed transfer.
  function handBack(message, { allReceived = false } = {}) {
    if (!state.handoffActive || state.finished) return;
    if (state.receiving) {
      pendingHandBack = { message, allReceived, keepResult: false };
      return;
    }
    applyHandBack({ message, allReceived, keepResult: false });
    changed();
  }

  function applyHandBack({ message, allReceived, keepResult }) {
    if (!state.handoffActive || state.finished) return;
    state.handoffActive = false;
    state.legacyFinalize = false;
    if (!keepResult) {
      if (allReceived) showAllStaged();
      else markProgressFailed(message);
      setResult(message);
    }
    ui.intro = TEXT.manualIntro;
    ui.manualPanel = true;
    ui.focus = "picker";
    state.finalizeOffered = state.batch.completed > 0;
    hooks.handedBack();
  }

  // Picks up the batch this tab left open for the same ticket, so that a
  // reload keeps sending into it instead of opening a second batch the
  // receiver would refuse. Returns the number of books it holds staged;
  // verifyRestored then finds out what became of them.
  function restore() {
    if (ticket === "") return 0;
    const saved = loadBatch(storage, ticket, isValidSeriesBatchId);
    if (!saved) return 0;
    state.batch = saved;
    for (const item of saved.staged) queue.addRow(item.name, item.size);
    if (saved.completed > 0) {
      state.checkingRestored = true;
      setResult(TEXT.checkingRestored);
    }
    changed();
    return saved.completed;
  }

  // Asks the receiver before telling the user anything about a restored
  // batch: its session may be over, or a completion sent before the reload
  // may have published it. `prefix` goes in front of the text shown.
  async function verifyRestored(prefix = "") {
    const { batch } = state;
    if (batch.completed === 0 || state.finished) return;
    const count = batch.completed;
    try {
      await loadStatus();
    } catch (error) {
      state.checkingRestored = false;
      if (error.status > 0) {
        // The ticket is refused: the session ended, and its staged books with it.
        forgetBatch(storage, ticket);
        state.closing = true;
        for (const entry of queue.entries) {
          if (entry.kind === "done") queue.set(entry, batch.attempted ? "waiting" : "error", batch.attempted ? TEXT.unconfirmedSpeed : TEXT.unpublished);
        }
        setResult(prefix + restoredSessionOverText(count, batch.attempted));
      } else {
        setResult(prefix + restoredOfflineText(count));
      }
      state.finalizeOffered = false;
      changed();
      return;
    }
    state.checkingRestored = false;
    state.unconfirmed = batch.attempted;
    state.finalizeOffered = true;
    setResult(prefix + (batch.attempted ? restoredUnconfirmedText(count) : restoredText(count)));
    changed();
  }

  // The controls' states, derived from the page state.
  function controls() {
    const busy = state.receiving || state.closing;
    const unsent = queue.unsent().length;
    return {
      inputDisabled: busy,
      clearHidden: queue.length === 0,
      clearDisabled: busy,
      removeDisabled: !idle(),
      sendDisabled: ticket === "" || queue.length === 0 || busy || (state.finished && unsent === 0),
      sendText: state.finished && unsent === 0 ? TEXT.finished : TEXT.send,
      finalizeVisible:
        idle() &&
        !state.checkingRestored &&
        state.batch.completed > 0 &&
        (state.finalizeOffered || (!state.handoffActive && unsent === 0)),
      finalizeText: finalizeText(),
    };
  }

  // The panel says what the button does in this state: confirm an unanswered
  // completion, publish what is staged, or (for an old parent page) wait for it.
  function finalizeText() {
    if (state.unconfirmed) return TEXT.finalizeUnconfirmed;
    if (state.legacyFinalize && state.handoffActive) return TEXT.finalizeLegacy;
    return TEXT.finalizePublish;
  }

  // Whether leaving the page now would strand books on the receiver.
  const batchOpen = () => !state.finished && (state.receiving || state.batch.completed > 0);

  return {
    ui,
    state,
    queue,
    handoffQueue,
    hooks,
    loadStatus,
    probeUpdates,
    pick,
    remove,
    clear,
    send,
    complete,
    restore,
    verifyRestored,
    controls,
    batchOpen,
    uploadInto,
    whileReceiving,
    beginHandoff,
    adoptBatchId,
    offerLegacyFinalize,
    handBack,
    showProgress,
    showProgressEnd,
    markProgressFailed,
    setResult,
    changed,
  };
}
