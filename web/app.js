// The local transfer page: manual picking and sending, and the local side of
// the batch and series hand-offs from the public site's page.

import {
  FILE_STATE_LABELS,
  apiUrl,
  checkFilesForReceiver,
  completionMessage,
  createReceiverStatusQuery,
  createSeriesReceiverTransport,
  fileCheckMessage,
  filePercentOf,
  formatBytes,
  formatRate,
  mergeFileQueue,
  normalizeTargetName,
  requestCompletion,
  sendingLabel,
  uploadWithProgress,
} from "./transfer.js";
import {
  HANDOFF_CAPABILITY_LIST,
  HANDOFF_MESSAGE_TYPES as T,
  SERIES_STATUS_TEXTS,
  createHandoffId,
  createHandoffMessage,
  installSeriesHandoffBridge,
  isTrustedPublicOrigin,
  isValidHandoffId,
  parseHandoffMessage,
} from "./handoff.js";

const READY_INTERVAL_MS = 1000;
const HANDOFF_WAIT_MS = 20000;
const MANUAL_FINALIZE_DELAY_MS = 4000;

const TEXT = Object.freeze({
  manualIntro: "当前页面由 Kobo 在局域网内提供。请选择文件，文件不会经过公网服务器。",
  handoffIntro: "当前页面由 Kobo 在局域网内提供，正在接收个人书库页面已经选择好的文件。文件不会经过公网服务器。",
  noTicket: "缺少连接票据，请从个人书库页面重新进入。",
  lostParent: "浏览器没有保留个人书库页面连接，请在下方重新选择文件。",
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
  transferEnded: "传输已结束，文件没有全部发送。",
  awaitingStorage: "等待存储确认",
  stalled: "连接停滞",
  finished: "已完成",
  send: "发送到 Kobo",
  noFiles: "尚未选择文件",
  remove: "移除",
});

function isPositiveSafeInteger(value) {
  return Number.isSafeInteger(value) && value > 0;
}

function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function readPageParameters(search) {
  const query = new URLSearchParams(search);
  return {
    ticket: query.get("ticket") ?? "",
    handoffId: query.get("handoff") ?? "",
    parentOrigin: query.get("parentOrigin") ?? "",
    series: query.get("series") === "1",
    mentionsHandoff: query.has("handoff") || query.has("parentOrigin"),
  };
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

export function mountTransferPage(doc, win) {
  const $ = (id) => doc.getElementById(id);
  const el = {
    intro: $("local-intro"),
    manualPanel: $("manual-panel"),
    fileInput: $("local-file"),
    picker: doc.querySelector("label[for='local-file']"),
    summary: $("local-summary"),
    clear: $("local-clear"),
    list: $("local-list"),
    send: $("local-send"),
    handoffPanel: $("handoff-panel"),
    handoffSummary: $("handoff-summary"),
    handoffList: $("handoff-list"),
    progress: $("local-progress"),
    progressPercent: $("local-progress-percent"),
    progressLabel: $("local-progress-label"),
    progressBar: $("local-progress-bar"),
    progressBytes: $("local-progress-bytes"),
    progressSpeed: $("local-progress-speed"),
    finalize: $("legacy-finalize"),
    finalizeButton: $("legacy-finalize-button"),
    result: $("local-result"),
    updateLink: $("receiver-update-link"),
  };

  const params = readPageParameters(win.location.search);
  const { ticket } = params;
  const opener = win.opener;
  const origin = win.location.origin;
  const fetchImpl = win.fetch.bind(win);
  const handoffMode =
    ticket !== "" && isValidHandoffId(params.handoffId) && isTrustedPublicOrigin(params.parentOrigin) && Boolean(opener);

  let completed = 0;
  let receivedBytes = 0;
  let receiving = false;
  let sessionClosing = false;
  let batchFinished = false;
  let transferBatchId = "";
  let manualFiles = [];
  const manualStates = new Map();
  let receiverStatus = null;
  let expectedFileCount = 0;
  let expectedTotalBytes = 0;
  let handoffFiles = [];
  const handoffStates = new Map();
  let handoffActive = handoffMode && !params.series;
  let readyTimer = null;
  let waitTimer = null;
  let manualFinalizeTimer = null;

  const getReceiverStatus = createReceiverStatusQuery({ fetch: fetchImpl, origin, ticket });
  async function loadReceiverStatus() {
    receiverStatus = await getReceiverStatus();
    return receiverStatus;
  }

  const setResult = (text) => {
    el.result.textContent = text;
  };
  const keyOf = (name) => normalizeTargetName(name);

  function stateRow(name, size, state, onRemove) {
    const row = doc.createElement("li");
    row.className = "queue-row";
    const label = doc.createElement("span");
    label.className = "queue-name";
    const file = { name, size };
    label.textContent = `${file.name} · ${formatBytes(file.size)}`;
    const badge = doc.createElement("span");
    badge.className = "queue-state";
    badge.dataset.kind = state.kind;
    badge.textContent = state.label;
    row.append(label, badge);
    if (onRemove) {
      const remove = doc.createElement("button");
      remove.type = "button";
      remove.className = "queue-remove";
      remove.textContent = TEXT.remove;
      remove.disabled = receiving || sessionClosing || batchFinished;
      remove.addEventListener("click", onRemove);
      row.append(remove);
    }
    return row;
  }

  const waitingState = () => ({ kind: "waiting", label: FILE_STATE_LABELS.waiting });

  function render() {
    el.list.replaceChildren(
      ...manualFiles.map((file) =>
        stateRow(file.name, file.size, manualStates.get(keyOf(file.name)) ?? waitingState(), () => removeFile(file)),
      ),
    );
    const totalBytes = manualFiles.reduce((sum, file) => sum + file.size, 0);
    el.summary.textContent = manualFiles.length > 0 ? `已选 ${manualFiles.length} 个文件 · ${formatBytes(totalBytes)}` : TEXT.noFiles;
    el.clear.hidden = manualFiles.length === 0;
    el.clear.disabled = receiving || sessionClosing;
    el.fileInput.disabled = receiving || sessionClosing;
    el.picker.classList.toggle("disabled", el.fileInput.disabled);
    el.send.disabled = ticket === "" || manualFiles.length === 0 || receiving || sessionClosing || batchFinished;
    el.send.textContent = batchFinished ? TEXT.finished : TEXT.send;

    el.handoffList.replaceChildren(
      ...handoffFiles.map((file) => stateRow(file.name, file.size, handoffStates.get(keyOf(file.name)) ?? waitingState())),
    );
    if (ticket === "") setResult(TEXT.noTicket);
  }

  function removeFile(file) {
    if (receiving || sessionClosing || batchFinished) return;
    manualFiles = manualFiles.filter((item) => item !== file);
    manualStates.delete(keyOf(file.name));
    render();
  }

  function startNewBatch() {
    transferBatchId = createHandoffId(win.crypto);
    completed = 0;
    receivedBytes = 0;
    batchFinished = false;
    manualFiles = [];
    manualStates.clear();
    el.progress.hidden = true;
    el.finalize.hidden = true;
  }

  function pickFiles(selected) {
    if (receiving || sessionClosing) return;
    if (batchFinished) startNewBatch();
    const merged = mergeFileQueue(manualFiles, selected);
    for (const file of merged.files) {
      if (!manualStates.has(keyOf(file.name))) manualStates.set(keyOf(file.name), waitingState());
    }
    manualFiles = merged.files;
    el.fileInput.value = "";
    render();
    if (merged.rejected.length > 0) setResult(`已忽略 ${merged.rejected.length} 个同名文件；Kobo 不会覆盖同名书籍。`);
  }

  function clearQueue() {
    if (receiving || sessionClosing) return;
    if (batchFinished) startNewBatch();
    manualFiles = [];
    manualStates.clear();
    el.progress.hidden = true;
    render();
  }

  // --- Progress block ---

  function updateProgress(event, { fileName, fileNumber, totalFiles, totalBytes }) {
    const safeTotal = totalBytes;
    const totalLoaded = Math.min(safeTotal, receivedBytes + (event.loaded || 0));
    const percent = safeTotal > 0 ? Math.min(100, Math.round((100 * totalLoaded) / safeTotal)) : 0;
    el.progress.hidden = false;
    el.progress.classList.remove("failed", "done");
    el.progress.classList.toggle("stalled", event.phase === "stalled");
    el.progressLabel.removeAttribute("title");
    el.progressBar.value = percent;
    el.progressPercent.textContent = `${percent}%`;
    if (event.phase === "awaiting-kobo") {
      el.progressLabel.textContent = `数据已到达网络层，等待 Kobo 写入并校验 ${fileName}（${fileNumber}/${totalFiles}）`;
      el.progressSpeed.textContent = TEXT.awaitingStorage;
    } else if (event.phase === "stalled") {
      el.progressLabel.textContent = `连接暂时没有进展 ${fileName}（${fileNumber}/${totalFiles}）`;
      el.progressSpeed.textContent = TEXT.stalled;
    } else {
      el.progressLabel.textContent = `正在接收 ${fileName}（${fileNumber}/${totalFiles}）`;
      el.progressSpeed.textContent = formatRate(event.bytesPerSecond);
    }
    el.progressBytes.textContent = `${formatBytes(totalLoaded)} / ${formatBytes(safeTotal)}`;
  }

  function markProgressFailed(message) {
    el.progress.classList.remove("done", "stalled");
    el.progress.classList.add("failed");
    el.progressLabel.textContent = TEXT.transferEnded;
    el.progressLabel.title = message;
    el.progressSpeed.textContent = FILE_STATE_LABELS.error;
  }

  function showProgressPublished(fileCount) {
    const totalBytes = receivedBytes;
    el.progress.hidden = false;
    el.progress.classList.remove("failed", "stalled");
    el.progress.classList.add("done");
    el.progressLabel.removeAttribute("title");
    el.progressBar.value = 100;
    el.progressPercent.textContent = "100%";
    el.progressLabel.textContent = `${fileCount} 个文件已发布到 Kobo`;
    el.progressBytes.textContent = `${formatBytes(totalBytes)} / ${formatBytes(totalBytes)}`;
    el.progressSpeed.textContent = TEXT.finished;
  }

  // --- Uploading ---

  // The file checks run again right before each upload: the receiver status
  // is the one the page keeps for its whole life.
  async function uploadFile(file, progressContext, onEvent) {
    const status = await loadReceiverStatus();
    const problem = fileCheckMessage(file, status);
    if (problem) throw new Error(problem);
    return uploadWithProgress({
      body: file,
      url: apiUrl(origin, "/api/upload", ticket, { name: file.name, batch: transferBatchId }),
      onProgress: (event) => {
        updateProgress(event, progressContext);
        onEvent(event);
      },
    });
  }

  function uploadedBytes(uploaded, file) {
    return Number.isSafeInteger(uploaded.bytes) && uploaded.bytes >= 0 ? uploaded.bytes : file.size;
  }

  async function sendQueue() {
    if (receiving || sessionClosing || batchFinished || manualFiles.length === 0 || ticket === "") return;
    receiving = true;
    // Files already staged in this batch stay in the queue for the user to
    // see; sending them again would only collide with their staged copy.
    const queue = manualFiles.filter((file) => manualStates.get(keyOf(file.name))?.kind !== "done");
    const totalFiles = completed + queue.length;
    const totalBytes = receivedBytes + queue.reduce((sum, file) => sum + file.size, 0);
    // An earlier message no longer applies; the progress block speaks now.
    setResult("");
    render();
    try {
      checkFilesForReceiver(queue, await loadReceiverStatus());
    } catch (error) {
      receiving = false;
      setResult(error.message);
      render();
      return;
    }
    for (const file of queue) {
      const key = keyOf(file.name);
      const fileName = file.name;
      const fileNumber = completed + 1;
      manualStates.set(key, { kind: "sending", label: sendingLabel(0) });
      render();
      try {
        const uploaded = await uploadFile(file, { fileName, fileNumber, totalFiles, totalBytes }, (event) => {
          manualStates.set(key, { kind: "sending", label: sendingLabel(filePercentOf(event.loaded, event.total)) });
          render();
        });
        completed += 1;
        receivedBytes += uploadedBytes(uploaded, file);
        manualStates.set(key, { kind: "done", label: FILE_STATE_LABELS.staged });
        setResult(`已接收 ${completed}/${totalFiles}：${uploaded.fileName}`);
        render();
      } catch (error) {
        manualStates.set(key, { kind: "error", label: FILE_STATE_LABELS.error });
        setResult(`已接收 ${completed}/${totalFiles}，失败：${error.message}`);
        receiving = false;
        render();
        return;
      }
    }
    receiving = false;
    render();
    await completeBatch(handoffMode);
  }

  // --- Completion ---

  async function completeBatch(notifyOpener) {
    if (receiving || sessionClosing || batchFinished || completed === 0) return;
    receiving = true;
    el.finalize.hidden = true;
    render();
    try {
      const receipt = await requestCompletion({
        fetch: fetchImpl,
        origin,
        ticket,
        batchId: transferBatchId,
        expectedFileCount: completed,
      });
      const fileCount = completed;
      batchFinished = true;
      sessionClosing = receipt.closing !== false;
      const published = { kind: "done", label: FILE_STATE_LABELS.published };
      for (const file of manualFiles) manualStates.set(keyOf(file.name), published);
      for (const file of handoffFiles) handoffStates.set(keyOf(file.name), published);
      showProgressPublished(fileCount);
      setResult(completionMessage(receipt, fileCount));
      if (notifyOpener) {
        postToOpener(T.SESSION_CLOSING, {
          batchId: transferBatchId,
          closing: receipt.closing,
          closesInMs: receipt.closesInMs,
          fileCount,
          published: true,
        });
      }
    } catch (error) {
      const text = `文件已接收，但整批发布失败：${error.message}。请不要关闭无线传书。`;
      setResult(text);
      if (notifyOpener) postToOpener(T.ERROR, { message: text });
      el.finalize.hidden = false;
    } finally {
      receiving = false;
      render();
    }
  }

  // --- Batch hand-off, local side ---

  function postToOpener(type, payload) {
    if (!handoffMode) return;
    opener.postMessage(createHandoffMessage(type, params.handoffId, payload), params.parentOrigin);
  }

  function stopReady() {
    if (readyTimer !== null) win.clearInterval(readyTimer);
    readyTimer = null;
  }

  function stopManualFinalizeTimer() {
    if (manualFinalizeTimer !== null) win.clearTimeout(manualFinalizeTimer);
    manualFinalizeTimer = null;
  }

  function sendReady() {
    const payload = { capabilities: [...HANDOFF_CAPABILITY_LIST] };
    if (receiverStatus && receiverStatus.acceptedExtensions) payload.acceptedExtensions = [...receiverStatus.acceptedExtensions];
    if (receiverStatus && receiverStatus.maxBytes !== undefined) payload.maxBytes = receiverStatus.maxBytes;
    postToOpener(T.READY, payload);
  }

  // Gives the page back to the user: the files received so far stay in the
  // batch and can be completed by hand.
  function showManualFallback(message) {
    handoffActive = false;
    receiving = false;
    markProgressFailed(message);
    stopReady();
    stopManualFinalizeTimer();
    if (waitTimer !== null) win.clearTimeout(waitTimer);
    waitTimer = null;
    el.intro.textContent = TEXT.manualIntro;
    el.manualPanel.hidden = false;
    setResult(message);
    if (completed > 0) el.finalize.hidden = false;
    render();
  }

  function initializeHandoff() {
    el.intro.textContent = TEXT.handoffIntro;
    el.manualPanel.hidden = true;
    el.handoffPanel.hidden = false;
    setResult(TEXT.verifying);
    loadReceiverStatus().then(
      () => {
        if (!handoffActive) return;
        setResult(TEXT.waitingForFiles);
        sendReady();
        readyTimer = win.setInterval(sendReady, READY_INTERVAL_MS);
        waitTimer = win.setTimeout(() => {
          waitTimer = null;
          if (handoffActive && completed === 0 && !receiving && expectedFileCount === 0) {
            showManualFallback(TEXT.parentGaveNothing);
          }
        }, HANDOFF_WAIT_MS);
      },
      (error) => {
        if (handoffActive) showManualFallback(`${error.message}，请从个人书库页面重新打开。`);
      },
    );
  }

  const isIdle = () => !receiving && !sessionClosing && !batchFinished;

  async function onStartBatch(message) {
    const batch = isIdle() && completed === 0 ? readStartBatch(message) : null;
    if (!batch) {
      postToOpener(T.ERROR, { message: TEXT.badStartBatch });
      return;
    }
    try {
      checkFilesForReceiver(batch.files, await loadReceiverStatus());
    } catch (error) {
      postToOpener(T.ERROR, { message: error.message });
      showManualFallback(error.message);
      return;
    }
    if (!handoffActive) return;
    expectedFileCount = batch.fileCount;
    expectedTotalBytes = batch.totalBytes;
    if (batch.batchId !== undefined) transferBatchId = batch.batchId;
    handoffFiles = batch.files;
    handoffStates.clear();
    for (const file of handoffFiles) handoffStates.set(keyOf(file.name), waitingState());
    stopReady();
    stopManualFinalizeTimer();
    el.handoffSummary.textContent = `已确认本次将接收 ${expectedFileCount} 个文件。`;
    setResult(`已确认本次将接收 ${expectedFileCount} 个文件。`);
    render();
  }

  async function onOffer(message) {
    if (!isIdle()) return;
    if (!isAcceptableOffer(message, { files: handoffFiles, expectedFileCount, completed })) {
      postToOpener(T.ERROR, { message: TEXT.badOffer });
      showManualFallback(TEXT.badOfferFallback);
      return;
    }
    stopManualFinalizeTimer();
    if (handoffFiles.length === 0) handoffFiles = [{ name: message.fileName, size: message.size }];
    receiving = true;
    stopReady();
    setResult(`正在接收 ${message.fileName}……请保持当前页面在前台。`);
    const key = keyOf(message.fileName);
    const type = typeof message.mimeType === "string" && message.mimeType !== "" ? message.mimeType : "application/octet-stream";
    const file = new File([message.data], message.fileName, { type });
    const progressContext = {
      fileName: message.fileName,
      fileNumber: completed + 1,
      totalFiles: expectedFileCount > 0 ? expectedFileCount : completed + 1,
      totalBytes: expectedTotalBytes > 0 ? expectedTotalBytes : receivedBytes + message.size,
    };
    handoffStates.set(key, { kind: "sending", label: sendingLabel(0) });
    render();
    try {
      const uploaded = await uploadFile(file, progressContext, (event) => {
        const filePercent = filePercentOf(event.loaded, event.total);
        let label = sendingLabel(filePercent);
        if (event.phase === "awaiting-kobo") label = TEXT.awaitingKobo;
        else if (event.phase === "stalled") label = `连接停滞 ${filePercent}%`;
        handoffStates.set(key, { kind: "sending", label });
        render();
        postToOpener(T.PROGRESS, {
          bytesPerSecond: event.bytesPerSecond,
          fileId: message.fileId,
          fileName: message.fileName,
          loaded: event.loaded,
          phase: event.phase,
          total: event.total,
        });
      });
      completed += 1;
      receivedBytes += uploadedBytes(uploaded, file);
      handoffStates.set(key, { kind: "done", label: FILE_STATE_LABELS.staged });
      const countText = expectedFileCount > 0 ? `/${expectedFileCount}` : "";
      setResult(`已接收 ${completed}${countText} 个文件：${uploaded.fileName}，等待整批发布确认。`);
      postToOpener(T.COMPLETE, {
        bytes: uploaded.bytes,
        fileId: message.fileId,
        fileName: uploaded.fileName,
        sha256: uploaded.sha256,
      });
      receiving = false;
      if (expectedFileCount === 0) {
        manualFinalizeTimer = win.setTimeout(() => {
          manualFinalizeTimer = null;
          if (!sessionClosing && !receiving && !batchFinished && completed > 0 && expectedFileCount === 0) {
            el.finalize.hidden = false;
            setResult(TEXT.manualFinalizeHint);
          }
        }, MANUAL_FINALIZE_DELAY_MS);
      }
      render();
    } catch (error) {
      handoffStates.set(key, { kind: "error", label: FILE_STATE_LABELS.error });
      postToOpener(T.ERROR, { fileId: message.fileId, fileName: message.fileName, message: error.message });
      showManualFallback(`自动接收 ${message.fileName} 失败：${error.message}。可以在下方重新选择文件。`);
    } finally {
      receiving = false;
      render();
    }
  }

  function onBatchComplete(message) {
    const consistent =
      isIdle() &&
      completed > 0 &&
      message.fileCount === completed &&
      (expectedFileCount === 0 || expectedFileCount === completed);
    if (!consistent) {
      postToOpener(T.ERROR, { message: TEXT.badBatchComplete });
      return;
    }
    stopManualFinalizeTimer();
    completeBatch(true);
  }

  function onParentMessage(event) {
    if (!handoffActive || event.source !== opener || event.origin !== params.parentOrigin) return;
    const message = parseHandoffMessage(event.data, { handoffId: params.handoffId });
    if (!message) return;
    if (message.type === T.START_BATCH) onStartBatch(message);
    else if (message.type === T.OFFER) onOffer(message);
    else if (message.type === T.BATCH_COMPLETE) onBatchComplete(message);
    else if (message.type === T.ERROR) {
      showManualFallback(typeof message.message === "string" && message.message !== "" ? message.message : TEXT.parentAborted);
    }
  }

  // --- Series hand-off, local side ---

  function initializeSeries() {
    el.intro.textContent = TEXT.handoffIntro;
    el.manualPanel.hidden = true;
    setResult(SERIES_STATUS_TEXTS.intro);
    const transport = createSeriesReceiverTransport({ target: () => ({ localUrl: origin, ticket }), fetch: fetchImpl });
    const pageTransport = {
      status: () => transport.status(),
      complete: (snapshot, batchId) => transport.complete(snapshot, batchId),
      upload: (file, snapshot, batchId, onProgress) =>
        transport.upload(file, snapshot, batchId, (event) => {
          updateProgress(event, { fileName: file.name, fileNumber: 1, totalFiles: 1, totalBytes: file.size });
          onProgress(event);
        }),
    };
    let bridge;
    try {
      bridge = installSeriesHandoffBridge({
        window: win,
        opener,
        parentOrigin: params.parentOrigin,
        handoffId: params.handoffId,
        transport: pageTransport,
        onStatus: setResult,
      });
    } catch (error) {
      showManualFallback(error.message);
      return;
    }
    win.addEventListener("pagehide", (event) => {
      if (!event.persisted) bridge.dispose();
    });
  }

  // --- Start ---

  try {
    transferBatchId = createHandoffId(win.crypto);
  } catch (error) {
    setResult(error.message);
    el.send.disabled = true;
    el.fileInput.disabled = true;
    return;
  }

  el.updateLink.href = apiUrl(origin, "/receiver-update", ticket);
  el.updateLink.hidden = handoffMode;
  el.fileInput.addEventListener("change", () => pickFiles([...el.fileInput.files]));
  el.picker.addEventListener("dragover", (event) => {
    if (el.fileInput.disabled) return;
    event.preventDefault();
    el.picker.classList.add("dragging");
  });
  el.picker.addEventListener("dragleave", () => el.picker.classList.remove("dragging"));
  el.picker.addEventListener("drop", (event) => {
    event.preventDefault();
    el.picker.classList.remove("dragging");
    if (!el.fileInput.disabled && event.dataTransfer) pickFiles([...event.dataTransfer.files]);
  });
  el.clear.addEventListener("click", clearQueue);
  el.send.addEventListener("click", sendQueue);
  el.finalizeButton.addEventListener("click", () => completeBatch(handoffMode));
  win.addEventListener("message", onParentMessage);
  render();

  if (handoffMode && params.series) initializeSeries();
  else if (handoffMode) initializeHandoff();
  else if (params.mentionsHandoff) showManualFallback(TEXT.lostParent);
}

if (typeof document !== "undefined" && document.getElementById("local-result")) {
  mountTransferPage(document, window);
}
