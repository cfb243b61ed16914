// Window-to-window hand-off between the public site's page (the parent) and
// the receiver's local page: the batch protocol's messages, identifiers and
// origin rules, and both sides of the series protocol.

export const HANDOFF_PROTOCOL = "kobo-local-handoff/v1";
export const SERIES_PROTOCOL = "kobo-series-handoff/v1";

export const HANDOFF_MESSAGE_TYPES = Object.freeze({
  READY: "ready",
  START_BATCH: "start-batch",
  OFFER: "offer",
  PROGRESS: "progress",
  COMPLETE: "complete",
  BATCH_COMPLETE: "batch-complete",
  SESSION_CLOSING: "session-closing",
  ERROR: "error",
});

export const HANDOFF_CAPABILITIES = Object.freeze({
  CONFIRMED_PUBLICATION: "confirmed-publication/v1",
  FILE_BLOB: "file-blob/v1",
  MANUAL_FINALIZE: "manual-finalize/v1",
  UPLOAD_PROGRESS: "upload-progress/v1",
});

export const HANDOFF_CAPABILITY_LIST = Object.freeze([
  HANDOFF_CAPABILITIES.CONFIRMED_PUBLICATION,
  HANDOFF_CAPABILITIES.FILE_BLOB,
  HANDOFF_CAPABILITIES.MANUAL_FINALIZE,
  HANDOFF_CAPABILITIES.UPLOAD_PROGRESS,
]);

export const SERIES_MESSAGE_TYPES = Object.freeze({
  READY: "ready",
  REQUEST: "request",
  PROGRESS: "progress",
  RESULT: "result",
});

export const SERIES_OPERATIONS = Object.freeze(["status", "upload", "complete"]);

// The host of the public site whose pages may hand books over. It must match
// the receiver's build setting for the public site's host.
export const PUBLIC_SITE_HOST = "quillpost.example";

const handoffTypes = new Set(Object.values(HANDOFF_MESSAGE_TYPES));
const seriesTypes = new Set(Object.values(SERIES_MESSAGE_TYPES));
const handoffIdPattern = /^[A-Za-z0-9_-]{16,128}$/;
const seriesBatchIdPattern = /^[A-Za-z0-9_-]{16,80}$/;
const seriesCodePattern = /^[A-Z][A-Z0-9_]{1,70}$/;
const loopbackHosts = new Set(["127.0.0.1", "localhost"]);

const SERIES_READY_INTERVAL_MS = 1000;
const SERIES_REMEMBERED_REQUESTS = 64;
const SERIES_TIMEOUT_MS = 30000;
// While the e-reader writes a book (up to a minute), the parent hears the
// last progress again this often, well inside its own time-out.
const SERIES_AWAITING_REPEAT_MS = 10000;
const SERIES_CLOSED_POLL_MS = 500;

export const SERIES_STATUS_TEXTS = Object.freeze({
  intro: "整套传书 · 请保持此页面和原网页都打开。逐本确认写入，不会自动更新书库。",
  status: "正在确认 Kobo 状态…",
  upload: "正在接收一本书…",
  complete: "正在确认写入…",
  done: "等待原网页的下一步；全部完成后在 Kobo 结束无线传输。",
  failed: "操作未完成，请回原网页查看保留的文件和错误提示。",
});

// A failure of the series protocol. Only `code` ever crosses the window
// boundary; `message` is for the side that raised it.
export class SeriesHandoffError extends Error {
  constructor(code, message, details = {}) {
    super(message);
    this.name = "SeriesHandoffError";
    this.code = code;
    if (details.timing !== undefined) this.timing = details.timing;
  }
}

export const SERIES_ERROR_TEXTS = Object.freeze({
  SERIES_TARGET: "缺少有效的 Kobo 局域网连接。",
  SERIES_TARGET_MISMATCH: "本地页面与目标连接不一致。",
  SERIES_TARGET_UNCONFIRMED: "连接未确认。",
  BATCH_ID: "批次标识无效。",
  RECEIVER_OFFLINE: "未连通 Kobo，可能已休眠或断网；文件仍保留。",
  RECEIVER_PUBLICATION_CONFLICT: "文件已上传暂存，但 Kobo 存在同名文件，尚未确认写入书库；文件仍保留，请核对后处理，不会自动重复上传。",
  RECEIVER_SESSION_CHANGED: "目标或会话已变化，请重新连接；尚未重新上传。",
  RECEIVER_STATUS: "Kobo 未返回有效的设备状态。",
  RECEIVER_STATUS_PARENT: "设备状态无效。",
  RECEIVER_FILE_UNSUPPORTED: "接收器不支持此文件或单文件上限不足；尚未上传，请检查或更新接收器。",
  RECEIVER_FILE_EXISTS: "Kobo 已有同名文件，本次上传已被拒绝，未覆盖；转换结果仍保留。请跳过此书，或处理同名文件后再重试。",
  SERIES_ORIGIN: "本地页面来源无效。",
  SERIES_REQUEST: "批次或设备不匹配。",
  SERIES_FILE: "文件数据无效。",
  LOCAL_POPUP_BLOCKED: "请允许打开 Kobo 本地页面后重试。",
  SERIES_UNSUPPORTED: "本地页面未确认支持整套传书；请更新接收器，或使用普通传书入口。尚未交出文件。",
  SERIES_TIMEOUT: "等待 Kobo 确认超时；文件仍保留，请核对后继续。",
  LOCAL_PAGE_CLOSED: "Kobo 本地页面已关闭。",
  LOCAL_PAGE_CLOSED_PENDING: "Kobo 本地页面已关闭，未确认文件仍保留。",
  SERIES_BUSY: "上一个本地请求尚未结束。",
  SERIES_CLOSED: "本地连接已关闭。",
});

export function receiverHttpMessage(response) {
  return `Kobo 请求失败（${response.status}）；文件仍保留。`;
}

export function uploadFailedMessage(status) {
  const httpPart = Number.isInteger(status) && status > 0 ? `（HTTP ${status}）` : "";
  return `文件上传未确认${httpPart}；请先核对，不会自动重复上传。`;
}

function seriesError(code, textKey = code) {
  return new SeriesHandoffError(code, SERIES_ERROR_TEXTS[textKey]);
}

export function isValidHandoffId(value) {
  return typeof value === "string" && handoffIdPattern.test(value);
}

export function isValidSeriesBatchId(value) {
  return typeof value === "string" && seriesBatchIdPattern.test(value);
}

// A random UUID where the browser has one, else 24 random bytes as hex.
export function createHandoffId(cryptoSource = globalThis.crypto) {
  if (cryptoSource && typeof cryptoSource.randomUUID === "function") {
    return cryptoSource.randomUUID();
  }
  if (cryptoSource && typeof cryptoSource.getRandomValues === "function") {
    const bytes = cryptoSource.getRandomValues(new Uint8Array(24));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }
  throw new Error("当前浏览器不能生成安全的传输标识");
}

export function createHandoffMessage(type, handoffId, payload = {}) {
  if (!handoffTypes.has(type)) throw new Error("未知的本地页面消息类型");
  if (!isValidHandoffId(handoffId)) throw new Error("传输标识无效");
  return { ...payload, protocol: HANDOFF_PROTOCOL, type, handoffId };
}

function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Returns the message when it is a well-formed batch hand-off message (and,
// when `expected` says so, carries that identifier and type); else null.
export function parseHandoffMessage(value, expected = {}) {
  if (!isRecord(value) || value.protocol !== HANDOFF_PROTOCOL) return null;
  if (!handoffTypes.has(value.type) || !isValidHandoffId(value.handoffId)) return null;
  if (expected.handoffId !== undefined && value.handoffId !== expected.handoffId) return null;
  if (expected.type !== undefined && value.type !== expected.type) return null;
  return value;
}

export function hasHandoffCapability(message, capability) {
  return isRecord(message) && Array.isArray(message.capabilities) && message.capabilities.includes(capability);
}

// Only the public site over https, or a page on this computer's loopback
// (for development), may drive the local page.
export function isTrustedPublicOrigin(origin, publicHost = PUBLIC_SITE_HOST) {
  if (typeof origin !== "string") return false;
  let url;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  if (url.origin !== origin) return false;
  if (url.protocol === "https:") return url.hostname === publicHost;
  if (url.protocol === "http:") return loopbackHosts.has(url.hostname);
  return false;
}

export function buildLocalHandoffUrl(fallbackUrl, handoffId, parentOrigin) {
  if (!isValidHandoffId(handoffId)) throw new Error("传输标识无效");
  if (!isTrustedPublicOrigin(parentOrigin)) throw new Error("个人书库页面来源不受信任");
  let url;
  try {
    url = new URL(fallbackUrl);
  } catch {
    throw new Error("Kobo 本地页面必须使用局域网 HTTP 地址");
  }
  if (url.protocol !== "http:") throw new Error("Kobo 本地页面必须使用局域网 HTTP 地址");
  url.searchParams.set("handoff", handoffId);
  url.searchParams.set("parentOrigin", parentOrigin);
  return url.toString();
}

export function createSeriesMessage(type, handoffId, fields = {}) {
  return { ...fields, protocol: SERIES_PROTOCOL, handoffId, type };
}

export function parseSeriesMessage(value, handoffId) {
  if (!isRecord(value) || value.protocol !== SERIES_PROTOCOL) return null;
  if (!seriesTypes.has(value.type) || value.handoffId !== handoffId) return null;
  return value;
}

// The code the local page may send back for a failed operation: anything
// malformed, and a receiver conflict code on the wrong operation, become
// LOCAL_SERIES_FAILED so that a publication conflict is never mistaken for a
// refused upload.
export function seriesReplyCode(code, operation) {
  if (typeof code !== "string" || !seriesCodePattern.test(code)) return "LOCAL_SERIES_FAILED";
  if (code === "RECEIVER_FILE_EXISTS" && operation !== "upload") return "LOCAL_SERIES_FAILED";
  if (code === "RECEIVER_PUBLICATION_CONFLICT" && operation !== "complete") return "LOCAL_SERIES_FAILED";
  return code;
}

export function seriesReplyMessage(code) {
  if (code === "RECEIVER_FILE_EXISTS" || code === "RECEIVER_PUBLICATION_CONFLICT") {
    return SERIES_ERROR_TEXTS[code];
  }
  return `Kobo 本地页面操作未完成（${code}）；文件仍保留，请核对设备或连接。`;
}

function isFileObject(value) {
  return typeof Blob === "function" && value instanceof Blob && typeof value.name === "string";
}

// Local side of the series protocol. `opener` is the parent window, `window`
// the local page's own (for listening and timers), `transport` the series
// receiver transport, `onStatus` shows a line of text on the page.
export function installSeriesHandoffBridge({ window: win, opener, parentOrigin, handoffId, transport, onStatus = () => {} }) {
  if (!opener || !isValidHandoffId(handoffId) || !isTrustedPublicOrigin(parentOrigin)) {
    throw seriesError("SERIES_ORIGIN");
  }
  const seen = [];
  let running = false;
  let snapshot = null;
  let disposed = false;

  const post = (type, fields) => {
    if (disposed) return;
    opener.postMessage(createSeriesMessage(type, handoffId, fields), parentOrigin);
  };
  const announce = () => post(SERIES_MESSAGE_TYPES.READY);
  let readyTimer = win.setInterval(announce, SERIES_READY_INTERVAL_MS);
  const stopAnnouncing = () => {
    if (readyTimer !== null) win.clearInterval(readyTimer);
    readyTimer = null;
  };

  const run = async (request) => {
    const { operation } = request;
    if (operation === "status") {
      snapshot = await transport.status();
      return {
        deviceId: snapshot.deviceId,
        maxBytes: snapshot.maxBytes,
        acceptedExtensions: snapshot.acceptedExtensions,
      };
    }
    if (!snapshot || request.deviceId !== snapshot.deviceId || !isValidSeriesBatchId(request.batchId)) {
      throw seriesError("SERIES_REQUEST");
    }
    if (operation === "upload") {
      const { file } = request;
      const maxBytes = snapshot.maxBytes;
      if (!isFileObject(file) || !(file.size > 0) || !(typeof maxBytes === "number" && file.size <= maxBytes)) {
        throw seriesError("SERIES_FILE");
      }
      let repeat = null;
      const stopRepeating = () => {
        if (repeat !== null) win.clearInterval(repeat);
        repeat = null;
      };
      const forward = (progress) => post(SERIES_MESSAGE_TYPES.PROGRESS, { requestId: request.requestId, progress });
      try {
        await transport.upload(file, snapshot, request.batchId, (progress) => {
          stopRepeating();
          forward(progress);
          if (progress && progress.phase === "awaiting-kobo") {
            repeat = win.setInterval(() => forward(progress), SERIES_AWAITING_REPEAT_MS);
          }
        });
      } finally {
        stopRepeating();
      }
      return { stored: true };
    }
    const receipt = await transport.complete(snapshot, request.batchId);
    return {
      published: receipt.published,
      fileCount: receipt.fileCount,
      batchId: receipt.batchId,
      closing: receipt.closing,
    };
  };

  const onMessage = async (event) => {
    if (disposed || event.source !== opener || event.origin !== parentOrigin) return;
    const message = parseSeriesMessage(event.data, handoffId);
    if (!message || message.type !== SERIES_MESSAGE_TYPES.REQUEST) return;
    if (!isValidHandoffId(message.requestId) || !SERIES_OPERATIONS.includes(message.operation)) return;
    // A repeated request is dropped silently so that a copy never uploads twice.
    if (seen.includes(message.requestId)) return;
    if (running) {
      post(SERIES_MESSAGE_TYPES.RESULT, { requestId: message.requestId, ok: false });
      return;
    }
    seen.push(message.requestId);
    if (seen.length > SERIES_REMEMBERED_REQUESTS) seen.shift();
    stopAnnouncing();
    running = true;
    onStatus(SERIES_STATUS_TEXTS[message.operation]);
    try {
      const value = await run(message);
      post(SERIES_MESSAGE_TYPES.RESULT, { requestId: message.requestId, ok: true, value });
      onStatus(SERIES_STATUS_TEXTS.done);
    } catch (error) {
      const errorCode = seriesReplyCode(error && error.code, message.operation);
      post(SERIES_MESSAGE_TYPES.RESULT, { requestId: message.requestId, ok: false, errorCode });
      onStatus(SERIES_STATUS_TEXTS.failed);
    } finally {
      running = false;
    }
  };

  win.addEventListener("message", onMessage);
  announce();
  return {
    dispose() {
      disposed = true;
      stopAnnouncing();
      win.removeEventListener("message", onMessage);
    },
  };
}

// Parent side of the series protocol, used by the public site's page. Call it
// straight from the user's click: it opens the local page at once, and the
// browser only allows that inside the click.
//
// `target` holds the receiver's `localUrl`, `ticket` and `fallbackUrl` (its
// local page link). The returned client runs one request at a time.
export function createSeriesHandoffClient({
  target,
  window: win = globalThis.window,
  timeoutMs = SERIES_TIMEOUT_MS,
  closedPollMs = SERIES_CLOSED_POLL_MS,
}) {
  const handoffId = createHandoffId(win.crypto);
  let localOrigin;
  let pageUrl;
  try {
    localOrigin = new URL(target.localUrl).origin;
    const url = new URL(buildLocalHandoffUrl(target.fallbackUrl, handoffId, win.location.origin));
    url.searchParams.set("series", "1");
    pageUrl = url;
  } catch {
    throw seriesError("SERIES_TARGET", "SERIES_TARGET_MISMATCH");
  }
  if (pageUrl.origin !== localOrigin || pageUrl.searchParams.get("ticket") !== target.ticket) {
    throw seriesError("SERIES_TARGET", "SERIES_TARGET_MISMATCH");
  }
  const popup = win.open(pageUrl.toString(), "_blank");
  if (!popup) throw seriesError("LOCAL_POPUP_BLOCKED");

  const sessionKey = `${localOrigin}|${target.ticket}`;
  const authenticated = new WeakSet();
  let state = "connecting"; // connecting, ready, closed (page gone) or disposed
  let pending = null;
  let settleHandshake;
  const handshake = new Promise((resolve, reject) => {
    settleHandshake = { resolve, reject };
  });
  // The handshake's failure reaches callers through their requests and `ready`;
  // keep an unobserved rejection from being reported as unhandled.
  handshake.catch(() => {});

  const failHandshake = (error) => {
    if (state === "connecting") settleHandshake.reject(error);
  };
  const handshakeTimer = win.setTimeout(() => {
    failHandshake(seriesError("SERIES_UNSUPPORTED"));
    if (state === "connecting") state = "unsupported";
  }, timeoutMs);
  const closedTimer = win.setInterval(() => {
    if (!popup.closed) return;
    failHandshake(seriesError("LOCAL_PAGE_CLOSED"));
    // A request still waiting for the handshake fails through it instead.
    if (pending && pending.sent) pending.fail(seriesError("LOCAL_PAGE_CLOSED", "LOCAL_PAGE_CLOSED_PENDING"));
    shutDown("closed");
  }, closedPollMs);

  const onMessage = (event) => {
    if (event.source !== popup || event.origin !== localOrigin) return;
    const message = parseSeriesMessage(event.data, handoffId);
    if (!message) return;
    if (message.type === SERIES_MESSAGE_TYPES.READY) {
      if (state === "connecting") {
        state = "ready";
        win.clearTimeout(handshakeTimer);
        settleHandshake.resolve();
      }
      return;
    }
    if (!pending || message.requestId !== pending.requestId) return;
    if (message.type === SERIES_MESSAGE_TYPES.PROGRESS) {
      pending.progress(message.progress);
    } else if (message.type === SERIES_MESSAGE_TYPES.RESULT) {
      pending.result(message);
    }
  };
  win.addEventListener("message", onMessage);

  function shutDown(nextState) {
    state = nextState;
    win.clearTimeout(handshakeTimer);
    win.clearInterval(closedTimer);
    win.removeEventListener("message", onMessage);
  }

  function request(operation, fields, onProgress) {
    if (state === "disposed") return Promise.reject(seriesError("SERIES_CLOSED"));
    if (state === "closed") return Promise.reject(seriesError("LOCAL_PAGE_CLOSED"));
    if (pending) return Promise.reject(seriesError("SERIES_BUSY"));
    return new Promise((resolve, reject) => {
      const requestId = createHandoffId(win.crypto);
      let timer = null;
      const arm = () => {
        if (timer !== null) win.clearTimeout(timer);
        timer = win.setTimeout(() => entry.fail(seriesError("SERIES_TIMEOUT")), timeoutMs);
      };
      const finish = () => {
        if (timer !== null) win.clearTimeout(timer);
        if (pending === entry) pending = null;
      };
      const entry = {
        requestId,
        sent: false,
        fail(error) {
          finish();
          reject(error);
        },
        progress(progress) {
          if (operation !== "upload") return;
          arm();
          if (onProgress) onProgress(progress);
        },
        result(message) {
          finish();
          if (message.ok === true) {
            resolve(message.value);
            return;
          }
          const code = seriesReplyCode(message.errorCode, operation);
          reject(new SeriesHandoffError(code, seriesReplyMessage(code)));
        },
      };
      pending = entry;
      handshake.then(
        () => {
          if (pending !== entry) return;
          entry.sent = true;
          arm();
          popup.postMessage(createSeriesMessage(SERIES_MESSAGE_TYPES.REQUEST, handoffId, { requestId, operation, ...fields }), localOrigin);
        },
        (error) => {
          if (pending === entry) entry.fail(error);
        },
      );
    });
  }

  function requireSnapshot(snapshot) {
    if (!authenticated.has(snapshot)) throw seriesError("SERIES_TARGET", "SERIES_TARGET_UNCONFIRMED");
  }

  return {
    handoffId,
    ready: handshake,
    async status() {
      const value = await request("status", {});
      if (!isRecord(value) || typeof value.deviceId !== "string" || value.deviceId === "") {
        throw seriesError("RECEIVER_STATUS", "RECEIVER_STATUS_PARENT");
      }
      const snapshot = Object.freeze({
        deviceId: value.deviceId,
        maxBytes: value.maxBytes,
        acceptedExtensions: Object.freeze(Array.isArray(value.acceptedExtensions) ? [...value.acceptedExtensions] : []),
        sessionKey,
      });
      authenticated.add(snapshot);
      return snapshot;
    },
    async upload(file, snapshot, batchId, onProgress) {
      requireSnapshot(snapshot);
      return request("upload", { batchId, deviceId: snapshot.deviceId, file }, onProgress);
    },
    async complete(snapshot, batchId) {
      requireSnapshot(snapshot);
      return request("complete", { batchId, deviceId: snapshot.deviceId });
    },
    dispose() {
      if (state === "disposed") return;
      failHandshake(seriesError("SERIES_CLOSED"));
      if (pending) pending.fail(seriesError("SERIES_CLOSED"));
      shutDown("disposed");
    },
  };
}
