// Talking to the receiver: formatting, the queue rules, the receiver status and
// file checks, one upload with progress and watchdogs, the batch completion,
// and the series receiver transport.

import {
  SeriesHandoffError,
  SERIES_ERROR_TEXTS,
  isValidSeriesBatchId,
  receiverHttpMessage,
  uploadFailedMessage,
} from "./handoff.js";

export const FILE_STATE_LABELS = Object.freeze({
  waiting: "等待发送",
  staged: "已暂存",
  published: "已发布",
  error: "发送失败",
});

export function sendingLabel(filePercent) {
  return `发送中 ${filePercent}%`;
}

export function filePercentOf(loaded, total) {
  if (!(total > 0) || !(loaded > 0)) return 0;
  return Math.min(100, Math.round((100 * loaded) / total));
}

export function normalizeTargetName(name) {
  return String(name ?? "").normalize("NFC").toLowerCase();
}

// Appends the selected files whose queue key is new; the others are rejected.
export function mergeFileQueue(currentFiles, selectedFiles) {
  const files = [...currentFiles];
  const rejected = [];
  const keys = new Set(files.map((file) => normalizeTargetName(file.name)));
  for (const file of selectedFiles) {
    const key = normalizeTargetName(file.name);
    if (key === "" || keys.has(key)) {
      rejected.push(file);
      continue;
    }
    keys.add(key);
    files.push(file);
  }
  return { files, rejected };
}

export function formatBytes(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "未知";
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}

export function formatRate(bytesPerSecond) {
  if (typeof bytesPerSecond !== "number" || !Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return "计算中";
  return `${formatBytes(bytesPerSecond)}/s`;
}

function isPositiveFinite(value) {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}

export function calculateTransferRate(loaded, elapsedMs) {
  if (!isPositiveFinite(loaded) || !isPositiveFinite(elapsedMs)) return 0;
  return loaded / (elapsedMs / 1000);
}

// `atLeast` accepts a receipt that counts more files than expected: an upload
// whose reply was lost may still have been staged and published with the rest.
export function assertPublicationConfirmed(payload, expectedFileCount, expectedBatchId, { atLeast = false } = {}) {
  const confirmed =
    typeof payload === "object" &&
    payload !== null &&
    payload.published === true &&
    Number.isInteger(payload.fileCount) &&
    (atLeast ? payload.fileCount >= expectedFileCount : payload.fileCount === expectedFileCount) &&
    !(expectedBatchId && payload.batchId !== undefined && payload.batchId !== expectedBatchId);
  if (!confirmed) throw new Error("Kobo 没有返回整批发布成功的确认");
  return payload;
}

// Builds a same-origin API URL carrying the ticket and the given parameters.
export function apiUrl(origin, path, ticket, params = {}) {
  const url = new URL(path, origin);
  url.searchParams.set("ticket", ticket ?? "");
  for (const [key, value] of Object.entries(params)) url.searchParams.set(key, value);
  return url.toString();
}

async function readJsonBody(response) {
  try {
    const value = await response.json();
    return typeof value === "object" && value !== null ? value : {};
  } catch {
    return {};
  }
}

// Shown when a request got no reply at all.
const CONNECTION_LOST_MESSAGE = "网络连接中断";

// A fetch that gives up after `timeoutMs`: the request is aborted and the
// caller gets an error with `message` and `timedOut` set, so that no control
// waits on a silent receiver for ever. Without a limit it is a plain fetch.
export async function fetchWithin(fetchImpl, url, init, { timeoutMs, timers = globalThis, message } = {}) {
  if (!(timeoutMs > 0)) return fetchImpl(url, init);
  const controller = typeof AbortController === "function" ? new AbortController() : null;
  let timer = null;
  const expired = new Promise((_, reject) => {
    timer = timers.setTimeout(() => {
      if (controller) controller.abort();
      reject(Object.assign(new Error(message), { timedOut: true }));
    }, timeoutMs);
  });
  try {
    return await Promise.race([fetchImpl(url, controller ? { ...init, signal: controller.signal } : init), expired]);
  } finally {
    timers.clearTimeout(timer);
  }
}

const extensionPattern = /^\.[a-z0-9]+$/;
const defaultExtensions = Object.freeze([".epub", ".txt"]);

// Keeps only the parts of the status reply that the page may rely on.
export function sanitizeReceiverStatus(payload) {
  const status = {};
  const extensions = payload && payload.acceptedExtensions;
  if (
    Array.isArray(extensions) &&
    extensions.length <= 32 &&
    extensions.every((item) => typeof item === "string" && extensionPattern.test(item))
  ) {
    status.acceptedExtensions = [...extensions];
  }
  const maxBytes = payload && payload.maxBytes;
  if (Number.isSafeInteger(maxBytes) && maxBytes > 0) status.maxBytes = maxBytes;
  const capabilities = payload && payload.capabilities;
  if (Array.isArray(capabilities) && capabilities.length <= 32 && capabilities.every((item) => typeof item === "string")) {
    status.capabilities = [...capabilities];
  }
  return status;
}

// One status query per page: concurrent callers share it, a success is kept,
// a failure is forgotten so that the next caller asks again.
// `timeoutMs` bounds each query; the failure then carries `timeoutMessage`.
export function createReceiverStatusQuery({ fetch: fetchImpl = globalThis.fetch, origin, ticket, timeoutMs, timeoutMessage, timers }) {
  let cached = null;
  let inFlight = null;
  return function getReceiverStatus() {
    if (cached) return Promise.resolve(cached);
    if (inFlight) return inFlight;
    inFlight = (async () => {
      try {
        let response;
        try {
          response = await fetchWithin(fetchImpl, apiUrl(origin, "/api/status", ticket), { cache: "no-store" }, {
            timeoutMs,
            timers,
            message: timeoutMessage,
          });
        } catch (error) {
          if (error && error.timedOut) throw error;
          throw new Error(CONNECTION_LOST_MESSAGE);
        }
        // The status tells a refused ticket (the session is over) from a silent receiver.
        if (!response.ok) throw Object.assign(new Error("连接票据无效或已经过期"), { status: response.status });
        cached = sanitizeReceiverStatus(await readJsonBody(response));
        return cached;
      } finally {
        inFlight = null;
      }
    })();
    return inFlight;
  };
}

// The reason a file may not be sent to this receiver, or null.
export function fileCheckMessage(file, status) {
  const name = String(file.name ?? "").toLowerCase();
  const accepted = status.acceptedExtensions && status.acceptedExtensions.length > 0 ? status.acceptedExtensions : defaultExtensions;
  const isComic = name.endsWith(".cbz");
  if (isComic && !accepted.includes(".cbz")) return "当前 Kobo 接收器尚未声明支持 CBZ 漫画，请先更新 Kobo 无线传输插件。";
  if (isComic && status.maxBytes === undefined) return "无法确认 Kobo 的漫画接收上限，请更新插件后重新连接；尚未发送文件。";
  if (!accepted.some((suffix) => name.endsWith(suffix))) return "此文件类型不能直接发送到 Kobo，请先在网页完成转换。";
  if (status.maxBytes !== undefined && file.size > status.maxBytes) return `文件超过 Kobo 单文件接收上限 ${formatBytes(status.maxBytes)}。`;
  return null;
}

export function checkFilesForReceiver(files, status) {
  for (const file of files) {
    const message = fileCheckMessage(file, status);
    if (message) throw new Error(message);
  }
}

// POSTs the completion of a batch and returns the confirmed receipt.
// `timeoutMs`, `timeoutMessage` and `timers` bound the wait as for the status;
// `atLeast` is passed on to the receipt check.
export async function requestCompletion({
  fetch: fetchImpl = globalThis.fetch,
  origin,
  ticket,
  batchId,
  expectedFileCount,
  atLeast = false,
  timeoutMs,
  timeoutMessage,
  timers,
}) {
  let response;
  try {
    response = await fetchWithin(
      fetchImpl,
      apiUrl(origin, "/api/session/complete", ticket, { batch: batchId }),
      { method: "POST", cache: "no-store" },
      { timeoutMs, timers, message: timeoutMessage },
    );
  } catch (error) {
    // Without a reply the batch may or may not have been published.
    if (error && error.timedOut) throw Object.assign(error, { noReply: true });
    throw Object.assign(new Error(CONNECTION_LOST_MESSAGE), { noReply: true });
  }
  const payload = await readJsonBody(response);
  if (!response.ok) {
    throw new Error(typeof payload.message === "string" && payload.message !== "" ? payload.message : `完成本次传书失败（${response.status}）`);
  }
  return assertPublicationConfirmed(payload, expectedFileCount, batchId, { atLeast });
}

export function completionMessage(receipt, fileCount) {
  if (receipt.closing === false) return `全部完成：${fileCount} 个文件已安全放入 Kobo。接收器仍保持开启，可回到传书网页重新选书继续发送；全部传完后，在 Kobo 点击“结束无线传输”，恢复 Wi-Fi 策略并更新书库。`;
  const closesInMs = typeof receipt.closesInMs === "number" && Number.isFinite(receipt.closesInMs) ? receipt.closesInMs : 0;
  const delay = Math.max(1, Math.ceil(closesInMs / 1000));
  return `全部完成：${fileCount} 个文件已安全放入 Kobo。文件接收将在约 ${delay} 秒后结束。请回到 Kobo，打开 NickelMenu 并点击“无线传书（测试）· 完成传书并导入”，恢复本次 Wi-Fi 策略并更新书库。`;
}

export const UPLOAD_DEFAULTS = Object.freeze({
  confirmationTimeoutMs: 60000,
  stallWarningMs: 15000,
  stallAbortMs: 60000,
});

const STALL_MESSAGE = "连接长时间没有传输进展。Kobo 可能已经休眠或 Wi-Fi 已断开；文件没有被记为完成。";
const CONFIRMATION_MESSAGE = "文件数据已经发出，但 Kobo 长时间没有确认保存。请保持页面不动，并检查 Kobo 是否休眠或断开 Wi-Fi。";
const NETWORK_MESSAGE = "网络连接中断，文件没有完成上传";
const CANCELLED_MESSAGE = "文件上传已取消";

// A failed upload: `status` is the HTTP status (0 without a reply), `code` is
// set only for a 409 "file_exists", `receiverCode` is the "error" code of any
// refusal, `timing` is the transfer timing record.
export class UploadError extends Error {
  constructor(message, status, code, timing, receiverCode) {
    super(message);
    this.name = "UploadError";
    this.status = status;
    if (code !== undefined) this.code = code;
    if (receiverCode !== undefined) this.receiverCode = receiverCode;
    this.timing = timing;
  }
}

function bodySize(body) {
  if (body && typeof body.size === "number") return body.size;
  if (body && typeof body.byteLength === "number") return body.byteLength;
  return 0;
}

// One upload with progress events and watchdogs. The body is handed to the
// request as is, so a file is streamed by the browser, not read into memory.
// `createRequest`, `timers` and `now` exist so that tests can drive it.
export function uploadWithProgress({
  body,
  url,
  onProgress = () => {},
  confirmationTimeoutMs = UPLOAD_DEFAULTS.confirmationTimeoutMs,
  stallWarningMs = UPLOAD_DEFAULTS.stallWarningMs,
  stallAbortMs = UPLOAD_DEFAULTS.stallAbortMs,
  createRequest = () => new XMLHttpRequest(),
  timers = globalThis,
  now = () => performance.now(),
}) {
  return new Promise((resolve, reject) => {
    const xhr = createRequest();
    const expected = bodySize(body);
    const startedAt = now();
    let settled = false;
    let bodySent = false;
    let uploadDoneAt = null;
    let lastLoaded = 0;
    let lastTotal = expected;
    let observed = 0;
    let progressEvents = 0;
    let sampleAt = startedAt;
    let sampleLoaded = 0;
    let smoothedRate = 0;
    let peakRate = 0;
    let abortMessage = null;
    let stallWarningTimer = null;
    let stallAbortTimer = null;
    let confirmationTimer = null;

    const timing = (final) => {
      const at = now();
      const record = {
        expectedBytes: expected,
        observedBytes: observed,
        requestElapsedMs: Math.round(at - startedAt),
      };
      if (uploadDoneAt !== null) {
        record.uploadMs = Math.round(uploadDoneAt - startedAt);
        record.responseWaitMs = Math.round(at - uploadDoneAt);
        record.averageUploadBytesPerSecond = calculateTransferRate(expected, uploadDoneAt - startedAt);
      }
      if (final) record.averageRequestBytesPerSecond = calculateTransferRate(expected, at - startedAt);
      record.peakProgressBytesPerSecond = peakRate;
      record.progressEvents = progressEvents;
      return record;
    };
    const emit = (phase, loaded, total, final = false) => {
      onProgress({
        bytesPerSecond: phase === "sending" ? smoothedRate : 0,
        elapsedMs: Math.round(now() - startedAt),
        loaded,
        phase,
        total,
        timing: timing(final),
      });
    };
    const clearStallTimers = () => {
      timers.clearTimeout(stallWarningTimer);
      timers.clearTimeout(stallAbortTimer);
      stallWarningTimer = stallAbortTimer = null;
    };
    const clearAllTimers = () => {
      clearStallTimers();
      timers.clearTimeout(confirmationTimer);
      confirmationTimer = null;
    };
    const fail = (message, status, code, receiverCode) => {
      if (settled) return;
      settled = true;
      clearAllTimers();
      reject(new UploadError(message, status, code, timing(false), receiverCode));
    };
    const abortWith = (message) => {
      if (settled) return;
      abortMessage = message;
      xhr.abort();
      // Settle here too: a request that already finished fires no abort event.
      fail(message, 0);
    };
    const armStallTimers = () => {
      clearStallTimers();
      stallWarningTimer = timers.setTimeout(() => {
        if (!settled && !bodySent) emit("stalled", lastLoaded, lastTotal);
      }, stallWarningMs);
      stallAbortTimer = timers.setTimeout(() => abortWith(STALL_MESSAGE), stallAbortMs);
    };

    xhr.open("POST", url);
    xhr.setRequestHeader("Content-Type", "application/octet-stream");

    xhr.upload.onprogress = (event) => {
      if (settled || bodySent) return;
      progressEvents += 1;
      lastTotal = event.lengthComputable && event.total > 0 ? event.total : expected;
      const loaded = event.loaded;
      if (loaded > lastLoaded) {
        const at = now();
        if (at > sampleAt) {
          const instantRate = calculateTransferRate(loaded - sampleLoaded, at - sampleAt);
          smoothedRate = smoothedRate === 0 ? instantRate : 0.6 * smoothedRate + 0.4 * instantRate;
          peakRate = Math.max(peakRate, instantRate);
          sampleAt = at;
          sampleLoaded = loaded;
        }
        lastLoaded = loaded;
        observed = Math.max(observed, loaded);
        armStallTimers();
      }
      emit("sending", loaded, lastTotal);
    };
    xhr.upload.onload = () => {
      if (settled || bodySent) return;
      bodySent = true;
      uploadDoneAt = now();
      observed = Math.max(observed, expected);
      clearStallTimers();
      emit("awaiting-kobo", expected, expected);
      confirmationTimer = timers.setTimeout(() => abortWith(CONFIRMATION_MESSAGE), confirmationTimeoutMs);
    };
    xhr.onload = () => {
      if (settled) return;
      let payload = {};
      try {
        const parsed = JSON.parse(xhr.responseText);
        if (typeof parsed === "object" && parsed !== null) payload = parsed;
      } catch {
        payload = {};
      }
      if (xhr.status < 200 || xhr.status > 299) {
        const message = typeof payload.message === "string" && payload.message !== "" ? payload.message : `上传失败（${xhr.status}）`;
        const code = xhr.status === 409 && payload.error === "file_exists" ? "file_exists" : undefined;
        fail(message, xhr.status, code, typeof payload.error === "string" ? payload.error : undefined);
        return;
      }
      settled = true;
      clearAllTimers();
      emit("complete", expected, expected, true);
      resolve(payload);
    };
    xhr.onerror = () => fail(NETWORK_MESSAGE, 0);
    xhr.onabort = () => fail(abortMessage ?? CANCELLED_MESSAGE, 0);

    emit("sending", 0, expected);
    armStallTimers();
    xhr.send(body);
  });
}

// --- Series receiver transport -------------------------------------------

const SERIES_REQUEST_TIMEOUT_MS = 30000;

function seriesError(code, text = SERIES_ERROR_TEXTS[code], details) {
  return new SeriesHandoffError(code, text, details);
}

function isPrivateIPv4(host) {
  const match = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!match) return false;
  const [a, b] = [Number(match[1]), Number(match[2])];
  return a === 10 || a === 127 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31) || (a === 169 && b === 254);
}

function isPrivateHost(host) {
  return host === "localhost" || host.endsWith(".local") || isPrivateIPv4(host);
}

function isLoopbackHost(host) {
  return host === "localhost" || host.startsWith("127.");
}

// The receiver target as an origin and ticket, or SERIES_TARGET: only plain
// http to a private address, never a public host.
export function checkSeriesTarget(target) {
  let url;
  try {
    url = new URL(target.localUrl);
  } catch {
    throw seriesError("SERIES_TARGET");
  }
  if (url.protocol !== "http:" || url.username !== "" || url.password !== "" || !isPrivateHost(url.hostname)) {
    throw seriesError("SERIES_TARGET");
  }
  if (typeof target.ticket !== "string" || target.ticket === "") throw seriesError("SERIES_TARGET");
  return { origin: url.origin, hostname: url.hostname, ticket: target.ticket, sessionKey: `${url.origin}|${target.ticket}` };
}

export function validateSeriesFile(file, snapshot) {
  const maxBytes = snapshot && snapshot.maxBytes;
  const name = String((file && file.name) ?? "").toLowerCase();
  const extensions = snapshot && Array.isArray(snapshot.acceptedExtensions) ? snapshot.acceptedExtensions : [];
  const accepted =
    Number.isSafeInteger(maxBytes) &&
    maxBytes > 0 &&
    file &&
    typeof file.size === "number" &&
    file.size <= maxBytes &&
    extensions.some((suffix) => typeof suffix === "string" && extensionPattern.test(suffix) && name.endsWith(suffix));
  if (!accepted) throw seriesError("RECEIVER_FILE_UNSUPPORTED");
}

// The local page's side of the series protocol towards the receiver.
// `target()` gives the current { localUrl, ticket }.
export function createSeriesReceiverTransport({
  target,
  fetch: fetchImpl = globalThis.fetch,
  upload = uploadWithProgress,
  timeoutMs = SERIES_REQUEST_TIMEOUT_MS,
}) {
  const snapshots = new WeakSet();

  const buildUrl = (current, path, batchId, extra = {}) => {
    const params = { ...extra };
    if (batchId !== undefined) {
      if (!isValidSeriesBatchId(batchId)) throw seriesError("BATCH_ID");
      params.batch = batchId;
    }
    return apiUrl(current.origin, path, current.ticket, params);
  };

  const send = async (current, method, url, conflictCode) => {
    const options = { method, cache: "no-store", signal: AbortSignal.timeout(timeoutMs) };
    if (!isLoopbackHost(current.hostname)) options.targetAddressSpace = "local";
    let response;
    try {
      response = await fetchImpl(url, options);
    } catch {
      throw seriesError("RECEIVER_OFFLINE");
    }
    const payload = await readJsonBody(response);
    if (conflictCode && response.status === 409 && payload.error === "file_exists") throw seriesError(conflictCode);
    if (!response.ok) throw seriesError("RECEIVER_HTTP", receiverHttpMessage(response));
    return payload;
  };

  const checkSnapshot = (snapshot) => {
    const current = checkSeriesTarget(target());
    if (!snapshots.has(snapshot) || snapshot.sessionKey !== current.sessionKey) {
      throw seriesError("RECEIVER_SESSION_CHANGED");
    }
    return current;
  };

  return {
    async status() {
      const current = checkSeriesTarget(target());
      const payload = await send(current, "GET", buildUrl(current, "/api/status"));
      const device = payload.device;
      if (typeof device !== "object" || device === null || typeof device.id !== "string" || device.id === "") {
        throw seriesError("RECEIVER_STATUS");
      }
      const snapshot = Object.freeze({
        localUrl: current.origin,
        ticket: current.ticket,
        deviceId: device.id,
        sessionKey: current.sessionKey,
        maxBytes: payload.maxBytes,
        acceptedExtensions: Object.freeze(Array.isArray(payload.acceptedExtensions) ? [...payload.acceptedExtensions] : []),
      });
      snapshots.add(snapshot);
      return snapshot;
    },
    async upload(file, snapshot, batchId, onProgress) {
      const current = checkSnapshot(snapshot);
      validateSeriesFile(file, snapshot);
      const url = buildUrl(current, "/api/upload", batchId, { name: file.name });
      try {
        return await upload({ body: file, url, onProgress });
      } catch (error) {
        const details = { timing: error && error.timing };
        if (error && error.status === 409 && error.code === "file_exists") {
          throw seriesError("RECEIVER_FILE_EXISTS", undefined, details);
        }
        throw seriesError("RECEIVER_UPLOAD_FAILED", uploadFailedMessage(error && error.status), details);
      }
    },
    async complete(snapshot, batchId) {
      const current = checkSnapshot(snapshot);
      return send(current, "POST", buildUrl(current, "/api/session/complete", batchId), "RECEIVER_PUBLICATION_CONFLICT");
    },
  };
}
