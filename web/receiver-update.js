// The receiver update page: finds out whether this receiver can update itself,
// offers the newest release from the public catalogue or a package the user
// already has, uploads it for the receiver to verify and stage, and starts the
// installation only when the user asks. An installation whose answer was lost
// is never retried: the user reconnects and checks the version instead.

import { PUBLIC_SITE_HOST } from "./handoff.js";

// Equal to the receiver's upload limit: the largest payload plus room for the
// package's header and signature.
export const UPDATE_PACKAGE_LIMIT = 33558656;
export const RELEASE_ORIGIN = `https://${PUBLIC_SITE_HOST}`;
export const CATALOG_URL = `${RELEASE_ORIGIN}/receiver-updates/latest.json`;

const VERSION_PATTERN = /^[0-9]{1,4}\.[0-9]{1,4}\.[0-9]{1,4}(?:-[A-Za-z0-9.-]{1,32})?$/;
const PACKAGE_PATH = /^\/receiver-updates\/[A-Za-z0-9._-]+\.zrqu$/;
const PACKAGE_TYPE = "application/vnd.quillpost.receiver-update";
const CATALOG_LIMIT = 8192;
const REQUEST_TIMEOUT_MS = 15000;
const DOWNLOAD_TIMEOUT_MS = 120000;
const UPLOAD_TIMEOUT_MS = 180000;

const CONNECTION_LOST = "连接失效或接收器暂不可用，请重新连接。";
const DOWNLOAD_UNAVAILABLE = "暂时无法下载更新；不影响已有传书功能。";

// An error to show the user: the Chinese text, and for receiver replies the
// machine code and HTTP status.
export class UpdateError extends Error {
  constructor(message, code = "", status = 0) {
    super(message);
    this.code = code;
    this.status = status;
  }
}

function validVersion(value) {
  return typeof value === "string" && VERSION_PATTERN.test(value);
}

// The running version (when the status names a valid one) and whether the
// receiver offers self-update.
export function updateSupport(status) {
  const capabilities = Array.isArray(status?.capabilities) ? status.capabilities : [];
  return {
    currentVersion: validVersion(status?.version) ? status.version : null,
    supported: capabilities.includes("receiver-update/v1"),
  };
}

// The release catalogue's entry: its version, size and package address.
export function validateCatalog(value) {
  const malformed = "更新目录格式不正确，请稍后重试。";
  if (value === null || typeof value !== "object" || Array.isArray(value)) throw new UpdateError(malformed);
  if (value.protocol !== "zrq-receiver-update-catalog/v1" || !validVersion(value.version)) {
    throw new UpdateError(malformed);
  }
  if (!Number.isSafeInteger(value.bytes) || value.bytes < 100 || value.bytes > UPDATE_PACKAGE_LIMIT) {
    throw new UpdateError(malformed);
  }
  const untrusted = "更新包地址不受信任。";
  if (typeof value.url !== "string" || value.url.includes("?") || value.url.includes("#")) {
    throw new UpdateError(untrusted);
  }
  let url;
  try {
    url = new URL(value.url);
  } catch {
    throw new UpdateError(untrusted);
  }
  if (url.origin !== RELEASE_ORIGIN || url.username || url.password || url.search || url.hash ||
      !PACKAGE_PATH.test(url.pathname)) {
    throw new UpdateError(untrusted);
  }
  return { version: value.version, bytes: value.bytes, url: url.href };
}

// The id and version of a staged update, from the receiver's summary.
export function validatePrepared(value) {
  if (value?.phase === "prepared" && typeof value.id === "string" && /^[0-9a-f]{32}$/.test(value.id) &&
      validVersion(value.version)) {
    return { id: value.id, version: value.version };
  }
  throw new UpdateError("无法确认更新包校验结果，没有开始安装。");
}

// Reads a download into one blob, never more than limit bytes; progress is
// told the running total after every chunk.
export async function boundedResponse(response, limit, progress = () => {}) {
  if (!response.ok || response.redirected) throw new UpdateError(DOWNLOAD_UNAVAILABLE);
  const tooLarge = "更新包超过大小上限。";
  const declared = response.headers?.get?.("content-length");
  if (declared !== null && declared !== undefined && Number(declared) > limit) {
    await response.body?.cancel?.().catch(() => {});
    throw new UpdateError(tooLarge);
  }
  if (!response.body || typeof response.body.getReader !== "function") {
    throw new UpdateError("当前浏览器无法安全下载更新包，请使用已下载的更新包或稍后重试。");
  }
  const reader = response.body.getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > limit) {
      await reader.cancel().catch(() => {});
      throw new UpdateError(tooLarge);
    }
    chunks.push(value);
    progress(total);
  }
  return new Blob(chunks);
}

function defaultEnvironment() {
  return {
    fetch: (...args) => globalThis.fetch(...args),
    XMLHttpRequest: globalThis.XMLHttpRequest,
    location: globalThis.location,
  };
}

// Wires the page's elements to its script; env supplies fetch, XMLHttpRequest
// and the page's location.
export function mountUpdatePage(document, env = defaultEnvironment()) {
  const $ = (id) => document.getElementById(id);
  const el = {
    current: $("update-current"),
    status: $("update-status"),
    progress: $("update-progress"),
    check: $("update-check"),
    download: $("update-download"),
    apply: $("update-apply"),
    cancel: $("update-cancel"),
    reconnect: $("update-reconnect"),
    repair: $("update-repair"),
    file: $("update-file"),
  };
  const pageURL = new URL(env.location.href);
  const ticket = pageURL.searchParams.get("ticket") || "";
  const state = {
    busy: false,
    supported: false,
    catalog: null,
    prepared: null,
    restarting: false,
    repair: false,
    currentVersion: null,
  };

  const setStatus = (text) => {
    el.status.textContent = text;
  };
  const showProgress = (value) => {
    el.progress.hidden = false;
    if (value === null) el.progress.removeAttribute("value");
    else el.progress.value = value;
  };
  const reveal = (element) => {
    element.hidden = false;
    element.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
  };

  const usable = (button) => !button.hidden && !button.disabled;

  // A pressed button that hides or disables itself would drop the focus to
  // the page's start: hand it to the next action, else to the status line.
  // While an action runs the status line holds the focus, and passes it on
  // to the next step when the action ends.
  let focusParked = false;
  function keepFocus(focused) {
    const buttons = [el.check, el.download, el.apply, el.cancel];
    const next = [el.download, el.apply, el.check].find(usable);
    if (buttons.includes(focused) && !usable(focused)) {
      focusParked = state.busy;
      (next ?? el.status).focus();
    } else if (focusParked && !state.busy && focused === el.status) {
      focusParked = false;
      next?.focus();
    }
  }

  function render() {
    const focused = document.activeElement;
    if (state.restarting) {
      el.current.textContent = `上次读取版本：${state.currentVersion ?? "版本未知"}（更新结果待确认）`;
    } else if (state.currentVersion) {
      el.current.textContent = `当前接收器：${state.currentVersion}`;
    }
    const closed = state.restarting || state.repair;
    el.check.hidden = Boolean(state.catalog || state.prepared || closed);
    el.check.disabled = state.busy || !state.supported || closed;
    el.file.disabled = el.check.disabled;
    el.download.hidden = !(state.catalog && !state.prepared && !closed);
    el.download.disabled = state.busy;
    const showPrepared = Boolean(state.prepared) && !closed;
    el.apply.hidden = !showPrepared;
    el.cancel.hidden = !showPrepared;
    el.apply.disabled = state.busy;
    el.cancel.disabled = state.busy;
    el.apply.textContent = state.prepared?.version ? `继续更新到 ${state.prepared.version}` : "继续更新";
    el.repair.hidden = !state.repair;
    keepFocus(focused);
  }

  function receiverURL(path) {
    const url = new URL(path, pageURL.origin);
    url.searchParams.set("ticket", ticket);
    return url.href;
  }

  async function receiverJSON(method, path, body) {
    const init = {
      method,
      cache: "no-store",
      credentials: "omit",
      signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
    };
    if (body !== undefined) {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await env.fetch(receiverURL(path), init);
    } catch {
      throw new UpdateError(CONNECTION_LOST);
    }
    let payload = null;
    try {
      payload = await response.json();
    } catch {
      payload = null;
    }
    if (!response.ok) {
      const message = typeof payload?.message === "string" && payload.message ? payload.message : CONNECTION_LOST;
      throw new UpdateError(message, typeof payload?.error === "string" ? payload.error : "", response.status);
    }
    return payload;
  }

  function uploadPackage(body) {
    return new Promise((resolve, reject) => {
      const xhr = new env.XMLHttpRequest();
      xhr.open("POST", receiverURL("/api/receiver-update/prepare"));
      xhr.timeout = UPLOAD_TIMEOUT_MS;
      xhr.setRequestHeader("Content-Type", PACKAGE_TYPE);
      xhr.upload.onprogress = (event) => {
        if (!event.lengthComputable || !event.total) return;
        const percent = (100 * event.loaded) / event.total;
        showProgress(percent);
        setStatus(event.loaded >= event.total ? "正在校验更新包…" : `正在发送更新包：${Math.floor(percent)}%`);
      };
      xhr.onload = () => {
        let payload = null;
        try {
          payload = JSON.parse(xhr.responseText);
        } catch {
          payload = null;
        }
        if (xhr.status === 201) {
          resolve(payload);
          return;
        }
        const message = typeof payload?.message === "string" && payload.message ? payload.message : CONNECTION_LOST;
        reject(new UpdateError(message, typeof payload?.error === "string" ? payload.error : "", xhr.status));
      };
      const unconfirmed = () => reject(new UpdateError("更新包校验结果未确认；重新连接后检查，不会自动安装。"));
      xhr.onerror = unconfirmed;
      xhr.ontimeout = unconfirmed;
      xhr.onabort = unconfirmed;
      xhr.send(body);
    });
  }

  async function run(action) {
    if (state.busy || state.restarting || state.repair) return;
    state.busy = true;
    render();
    try {
      await action();
    } catch (error) {
      if (error?.code === "update_requires_reinstall") {
        state.repair = true;
        render();
        reveal(el.repair);
      }
      setStatus(error instanceof UpdateError && error.message ? error.message : "更新未继续，可以稍后重试。");
    } finally {
      state.busy = false;
      el.progress.hidden = true;
      render();
    }
  }

  async function start() {
    if (!ticket) throw new UpdateError("缺少本次连接信息，请从已连接的 Kobo 入口打开更新页面。");
    const support = updateSupport(await receiverJSON("GET", "/api/status"));
    state.currentVersion = support.currentVersion;
    state.supported = support.supported;
    el.current.textContent = `当前接收器：${support.currentVersion ?? "版本未知"}`;
    if (!support.supported) {
      setStatus("这个接收器尚不支持无线更新。已有传书功能可继续使用；需要新功能时，通过独立安装页用 USB 升级一次即可。");
      return;
    }
    const workspace = await receiverJSON("GET", "/api/receiver-update");
    switch (workspace?.phase) {
      case "prepared":
        state.prepared = validatePrepared(workspace);
        setStatus(`已有校验完成的 ${state.prepared.version} 更新包。可以确认安装，也可以暂不更新。`);
        break;
      case "committed":
        setStatus(`接收器当前运行 ${state.currentVersion ?? "未知版本"}。上次更新记录为 ${workspace.version}。`);
        break;
      case "rolled-back":
        setStatus("上次更新没有成功，已恢复旧程序。可继续传书，稍后再更新。");
        break;
      case "applying":
      case "probation":
        state.restarting = true;
        reveal(el.reconnect);
        setStatus("更新尚未完成，请稍后重新连接查看版本，不要重复操作。");
        break;
      default:
        setStatus("可以检查更新；只有点击更新才会安装，不会打断正在传输的书籍。");
    }
  }

  async function checkForUpdates() {
    let response;
    try {
      response = await env.fetch(CATALOG_URL, {
        cache: "no-store",
        credentials: "omit",
        redirect: "error",
        signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
      });
    } catch {
      throw new UpdateError(DOWNLOAD_UNAVAILABLE);
    }
    const text = await (await boundedResponse(response, CATALOG_LIMIT)).text();
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      throw new UpdateError("更新目录格式不正确，请稍后重试。");
    }
    const entry = validateCatalog(value);
    if (entry.version === state.currentVersion) {
      state.catalog = null;
      setStatus("当前版本与发布目录一致，无需更新。");
      return;
    }
    state.catalog = entry;
    el.download.textContent = `更新到 ${entry.version}`;
    setStatus(`发现接收器 ${entry.version}。点击后会完成下载、校验和更新，期间短暂断开连接。不更新也可继续传书。`);
  }

  async function stage(file) {
    if (!(file.size >= 100 && file.size <= UPDATE_PACKAGE_LIMIT)) {
      throw new UpdateError("请选择有效大小的接收器更新包。");
    }
    showProgress(null);
    setStatus("正在发送更新包到 Kobo…");
    state.prepared = validatePrepared(await uploadPackage(file));
    state.catalog = null;
    setStatus(`更新包已校验，目标版本 ${state.prepared.version}。更新时会短暂断开连接。`);
    return state.prepared;
  }

  async function cancelPrepared() {
    const { id, version } = state.prepared;
    await receiverJSON("POST", "/api/receiver-update/cancel", { id, version });
    state.prepared = null;
  }

  async function apply() {
    const prepared = state.prepared;
    state.restarting = true;
    render();
    showProgress(null);
    setStatus("正在更新接收器，请不要连接 USB 或关闭 Kobo…");
    let reply = null;
    try {
      reply = await receiverJSON("POST", "/api/receiver-update/apply", {
        id: prepared.id,
        version: prepared.version,
      });
    } catch (error) {
      if (error.status >= 400 && error.status <= 499) {
        state.restarting = false;
        throw error;
      }
    }
    if (reply?.phase === "restarting") {
      setStatus(`更新正在进行，尚未确认成功。重新连接后请核对版本是否为 ${prepared.version}。`);
    } else {
      setStatus("连接已中断，更新结果尚未确认。请先重新连接查看版本，不要重复更新。");
    }
    reveal(el.reconnect);
  }

  async function downloadAndUpdate() {
    const entry = state.catalog;
    showProgress(0);
    let response;
    try {
      response = await env.fetch(entry.url, {
        cache: "no-store",
        credentials: "omit",
        redirect: "error",
        signal: AbortSignal.timeout(DOWNLOAD_TIMEOUT_MS),
      });
    } catch {
      throw new UpdateError(DOWNLOAD_UNAVAILABLE);
    }
    let blob;
    try {
      blob = await boundedResponse(response, entry.bytes, (received) => {
        const percent = (100 * received) / entry.bytes;
        showProgress(percent);
        setStatus(`正在下载更新包：${Math.floor(percent)}%`);
      });
    } catch (error) {
      throw error instanceof UpdateError ? error : new UpdateError(DOWNLOAD_UNAVAILABLE);
    }
    if (blob.size !== entry.bytes) throw new UpdateError("下载的更新包不完整，没有开始安装。");
    const staged = await stage(blob);
    if (staged.version !== entry.version) {
      try {
        await cancelPrepared();
      } catch {
        // Reported below all the same: nothing was installed.
      }
      state.prepared = null;
      throw new UpdateError("更新包版本与所选版本不符，没有安装。请稍后重试。");
    }
    await apply();
  }

  el.check.addEventListener("click", () => run(checkForUpdates));
  el.download.addEventListener("click", () => run(downloadAndUpdate));
  el.apply.addEventListener("click", () => run(apply));
  el.cancel.addEventListener("click", () =>
    run(async () => {
      await cancelPrepared();
      setStatus("已取消这次更新，可继续传书。");
    }),
  );
  el.file.addEventListener("change", () => {
    const file = el.file.files?.[0];
    el.file.value = "";
    if (file) run(() => stage(file));
  });

  render();
  return run(start);
}

if (typeof document !== "undefined" && document.getElementById("update-status")) {
  mountUpdatePage(document);
}
