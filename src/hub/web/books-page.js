// The books page on the DOM: the device (by code or remembered), the queue of
// books, and the hand-off to the device's local page with per-book states.

import { createHubApi } from "./hub-api.js";
import { BookQueue, BOOK_TEXT, DOCUMENTED_LIMITS, formatBytes, limitsText, loadPageState, savePageState, summarize } from "./books.js";
import { TARGET_TEXT, createTargets } from "./target.js";
import { HANDOFF_TEXT, startHandoff } from "./handoff-parent.js";

export const PAGE_TEXT = Object.freeze({
  noDevice: "先添加一台 Kobo：在 Kobo 上点“无线传书（测试）· 显示连接码”，然后在上方输入添加码。",
  chooseBooks: "选择要发送的书。",
  ready: (name) => `将发送到 ${name}。`,
  restored: "上次传书的结果如下；页面重新载入后需要重新选择文件。",
  closing: "Kobo 将在几秒后结束本次无线传输。请回到 Kobo，打开 NickelMenu 并点击“无线传书（测试）· 完成传书并导入”，更新书库。",
  selection: (count, bytes) => `已选 ${count} 个文件 · ${bytes}`,
  empty: "尚未选择文件",
  sentTo: (name) => `发送到 ${name}：`,
  lastSeen: (when) => `最后在线：${when}`,
});

function deviceTitle(device) {
  return device.name || device.model || "Kobo";
}

function statusWord(device) {
  return { online: TARGET_TEXT.online, offline: TARGET_TEXT.offline, locating: "查找中", failed: TARGET_TEXT.unknown }[device.state] ?? TARGET_TEXT.unknown;
}

function localTime(text) {
  const when = new Date(text);
  return Number.isNaN(when.getTime()) ? "" : when.toLocaleString("zh-CN", { hour12: false });
}

function mount(win) {
  const doc = win.document;
  const el = (id) => doc.getElementById(id);
  const queue = new BookQueue();
  let busy = false;
  let handoffIds = [];
  let result = "";
  let restored = loadPageState(win.sessionStorage);
  const targets = createTargets({ api: createHubApi(), storage: win.localStorage, onChange: render });

  function remember() {
    savePageState(win.sessionStorage, {
      deviceKey: targets.selected ? targets.selected.key : null,
      results: restored.results.length > 0 ? restored.results : queue.books.filter((b) => b.state !== "waiting"),
    });
  }

  function renderDevices() {
    const list = el("device-list");
    list.replaceChildren();
    const selected = targets.selected;
    for (const device of targets.devices) {
      const item = doc.createElement("li");
      item.className = "device-row";
      const pick = doc.createElement("button");
      pick.type = "button";
      pick.className = "device-pick";
      pick.disabled = busy;
      pick.setAttribute("aria-pressed", String(selected !== null && selected.key === device.key));
      const name = doc.createElement("span");
      name.className = "device-name";
      name.textContent = deviceTitle(device);
      const model = doc.createElement("span");
      model.className = "device-model";
      model.textContent = device.model;
      const state = doc.createElement("span");
      state.className = "device-state";
      state.dataset.state = device.state;
      state.textContent = statusWord(device);
      pick.append(name, model, state);
      pick.addEventListener("click", () => targets.select(device.key));
      const forget = doc.createElement("button");
      forget.type = "button";
      forget.className = "text-button device-forget";
      forget.disabled = busy;
      forget.textContent = "忘记";
      forget.setAttribute("aria-label", `忘记 ${deviceTitle(device)}`);
      forget.addEventListener("click", () => targets.forget(device.key));
      item.append(pick, forget);
      list.append(item);
    }
  }

  function renderBooks() {
    const list = el("book-list");
    list.replaceChildren();
    const rows = queue.books.length > 0 || busy ? queue.books : restored.results;
    for (const book of rows) {
      const item = doc.createElement("li");
      item.className = "queue-row";
      const label = doc.createElement("span");
      label.className = "queue-name";
      label.textContent = `${book.name} · ${formatBytes(book.size)}`;
      const badge = doc.createElement("span");
      badge.className = "queue-state";
      badge.dataset.kind = book.state;
      badge.textContent = book.label;
      item.append(label, badge);
      if (book.id !== undefined && !busy && book.state === "waiting") {
        const remove = doc.createElement("button");
        remove.type = "button";
        remove.className = "queue-remove";
        remove.textContent = "移除";
        remove.setAttribute("aria-label", `移除 ${book.name}`);
        remove.addEventListener("click", () => {
          queue.remove(book.id);
          render();
        });
        item.append(remove);
      }
      list.append(item);
    }
    const waiting = queue.waiting;
    el("book-summary").textContent = queue.books.length > 0 ? PAGE_TEXT.selection(queue.books.length, formatBytes(queue.totalBytes)) : PAGE_TEXT.empty;
    el("book-clear").hidden = queue.books.length === 0 && restored.results.length === 0;
    el("book-clear").disabled = busy;
    el("book-file").disabled = busy;
    el("send").disabled = busy || waiting.length === 0 || targets.target === null;
  }

  function render() {
    renderDevices();
    const selected = targets.selected;
    let status = targets.message;
    if (!status && selected && selected.state === "failed") status = selected.message;
    if (!status && !selected) status = PAGE_TEXT.noDevice;
    if (!status && selected && selected.state === "locating") status = TARGET_TEXT.locating;
    if (!status && selected && selected.state === "online") status = PAGE_TEXT.ready(deviceTitle(selected));
    el("target-status").textContent = status;
    const offline = selected !== null && selected.state === "offline";
    el("offline-help").hidden = !offline;
    if (offline) {
      const seen = selected.location && selected.location.lastSeenAt ? localTime(selected.location.lastSeenAt) : "";
      el("offline-text").textContent = seen ? `${TARGET_TEXT.offlineHelp}${PAGE_TEXT.lastSeen(seen)}` : TARGET_TEXT.offlineHelp;
    }
    el("code-add").disabled = busy;
    el("code-input").disabled = busy;
    renderBooks();
    if (handoffIds.length > 0) {
      const overall = queue.overall(handoffIds);
      el("progress").hidden = false;
      el("progress-percent").textContent = `${overall.percent}%`;
      el("progress-bar").value = overall.percent;
    }
    el("result").textContent = result;
    remember();
  }

  function setResult(text) {
    result = text;
    render();
  }

  el("book-limits").textContent = limitsText(DOCUMENTED_LIMITS);
  el("code-add").addEventListener("click", async () => {
    const input = el("code-input");
    if (await targets.addByCode(input.value)) input.value = "";
  });
  el("code-input").addEventListener("keydown", (event) => {
    if (event.key === "Enter") el("code-add").click();
  });
  el("target-refresh").addEventListener("click", () => targets.refresh());
  el("book-file").addEventListener("change", () => {
    const input = el("book-file");
    queue.dropEnded();
    restored = { deviceKey: null, results: [] };
    const ignored = queue.add([...input.files]);
    input.value = "";
    result = ignored > 0 ? BOOK_TEXT.duplicate(ignored) : "";
    render();
  });
  el("book-clear").addEventListener("click", () => {
    queue.clear();
    restored = { deviceKey: null, results: [] };
    handoffIds = [];
    el("progress").hidden = true;
    setResult("");
  });
  el("send").addEventListener("click", () => {
    const target = targets.target;
    const books = queue.waiting;
    if (busy || !target || books.length === 0) return;
    let handoff;
    try {
      // Opens the local page: it must happen inside this click.
      handoff = startHandoff({
        window: win,
        target,
        books: books.map((b) => ({ id: b.id, file: b.file })),
        events: {
          onProgress: (id, progress) => {
            queue.progress(id, progress);
            render();
          },
          onSettle: (id, state, reason) => {
            queue.settle(id, state, reason);
            render();
          },
          onStatus: setResult,
        },
      });
    } catch (error) {
      setResult(error.message);
      return;
    }
    busy = true;
    handoffIds = books.map((b) => b.id);
    setResult(HANDOFF_TEXT.opening);
    handoff.done.then((outcome) => {
      busy = false;
      const sent = queue.books.filter((b) => handoffIds.includes(b.id));
      let text = `${PAGE_TEXT.sentTo(deviceTitle(target.device))}${summarize(sent)}`;
      if (outcome.error) text += outcome.error;
      if (outcome.closing) text += PAGE_TEXT.closing;
      setResult(text);
      targets.refresh();
    });
  });
  doc.addEventListener("visibilitychange", () => {
    if (doc.visibilityState === "visible" && !busy) targets.refresh();
  });

  if (restored.results.length > 0) result = PAGE_TEXT.restored;
  render();
  targets.start(restored.deviceKey);
}

if (typeof window !== "undefined" && typeof document !== "undefined") mount(window);
