// Draws the sender's state into the page and hands the user's actions back.
// It owns nothing but the document: focus, rows, the progress block.

import { formatBytes } from "./transfer.js";

const REMOVE = "移除";

// `page` is the sender (createTransferPage); `win` the window, for the
// unload warning and for drops outside the drop zone.
export function createPageView(doc, win, page) {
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
    finalizeText: $("legacy-finalize-text"),
    result: $("local-result"),
    updateLink: $("receiver-update-link"),
  };
  const { ui } = page;

  // Each queue entry keeps its row: a progress event changes one label in
  // place, so a screen reader keeps its place and a long queue stays smooth.
  const rows = new WeakMap();

  function row(entry, removable) {
    const item = doc.createElement("li");
    item.className = "queue-row";
    const label = doc.createElement("span");
    label.className = "queue-name";
    label.textContent = `${entry.name} · ${formatBytes(entry.size)}`;
    const badge = doc.createElement("span");
    badge.className = "queue-state";
    item.append(label, badge);
    let remove = null;
    if (removable) {
      remove = doc.createElement("button");
      remove.type = "button";
      remove.className = "queue-remove";
      remove.textContent = REMOVE;
      // Every row's button reads "移除" on screen; a screen reader names the book.
      remove.setAttribute("aria-label", `${REMOVE} ${entry.name}`);
      remove.dataset.key = entry.key;
      remove.addEventListener("click", () => page.remove(entry));
      item.append(remove);
    }
    return { item, badge, remove };
  }

  function renderRows(list, entries, removable, removeDisabled) {
    const items = entries.map((entry) => {
      let drawn = rows.get(entry);
      if (!drawn) {
        drawn = row(entry, removable);
        rows.set(entry, drawn);
      }
      if (drawn.badge.dataset.kind !== entry.kind) drawn.badge.dataset.kind = entry.kind;
      if (drawn.badge.textContent !== entry.label) drawn.badge.textContent = entry.label;
      if (drawn.remove && drawn.remove.disabled !== removeDisabled) drawn.remove.disabled = removeDisabled;
      return drawn.item;
    });
    const same = items.length === list.children.length && items.every((item, index) => list.children[index] === item);
    if (!same) list.replaceChildren(...items);
  }

  const usable = (node) => node && node.isConnected && !node.disabled && !node.closest("[hidden]");

  // Where focus goes when the focused control vanishes or is disabled: the
  // same row's button, else the next useful control, else the status line.
  function restoreFocus(previous) {
    if (ui.focus === "picker") {
      ui.focus = null;
      if (usable(el.fileInput)) {
        el.fileInput.focus();
        return;
      }
    }
    if (!previous || previous === doc.body || usable(previous)) return;
    const sameRow = previous.dataset && previous.dataset.key ? el.list.querySelector(`button[data-key="${CSS.escape(previous.dataset.key)}"]`) : null;
    for (const candidate of [sameRow, el.send, el.finalizeButton, el.fileInput]) {
      if (usable(candidate)) {
        candidate.focus();
        return;
      }
    }
    el.result.focus();
  }

  function render() {
    const previous = doc.activeElement;
    const controls = page.controls();
    el.intro.textContent = ui.intro;
    el.manualPanel.hidden = !ui.manualPanel;
    el.handoffPanel.hidden = !ui.handoffPanel;
    el.handoffSummary.textContent = ui.handoffSummary;

    renderRows(el.list, page.queue.entries, true, controls.removeDisabled);
    renderRows(el.handoffList, page.handoffQueue.entries, false, true);
    const queued = page.queue.length;
    el.summary.textContent = queued > 0 ? `已选 ${queued} 个文件 · ${formatBytes(page.queue.totalBytes)}` : "尚未选择文件";
    el.clear.hidden = controls.clearHidden;
    el.clear.disabled = controls.clearDisabled;
    el.fileInput.disabled = controls.inputDisabled;
    el.picker.classList.toggle("disabled", controls.inputDisabled);
    el.send.disabled = controls.sendDisabled;
    el.send.textContent = controls.sendText;
    el.finalize.hidden = !controls.finalizeVisible;
    if (el.finalizeText.textContent !== controls.finalizeText) el.finalizeText.textContent = controls.finalizeText;

    const { progress } = ui;
    el.progress.hidden = progress.hidden;
    el.progress.classList.toggle("failed", progress.state === "failed");
    el.progress.classList.toggle("done", progress.state === "done");
    el.progress.classList.toggle("stalled", progress.state === "stalled");
    el.progressBar.value = progress.percent;
    el.progressPercent.textContent = `${progress.percent}%`;
    el.progressLabel.textContent = progress.label;
    if (progress.title) el.progressLabel.title = progress.title;
    else el.progressLabel.removeAttribute("title");
    el.progressBar.setAttribute("aria-valuetext", `${progress.percent}% · ${progress.label}`);
    el.progressBytes.textContent = progress.bytes;
    el.progressSpeed.textContent = progress.speed;

    if (el.result.textContent !== ui.result) el.result.textContent = ui.result;
    el.updateLink.hidden = !ui.updateLink;
    restoreFocus(previous);
  }

  function takePicked() {
    const files = [...el.fileInput.files];
    if (files.length === 0) return;
    el.fileInput.value = "";
    page.pick(files);
  }

  function bind() {
    el.fileInput.addEventListener("change", takePicked);
    el.picker.addEventListener("dragover", (event) => {
      if (el.fileInput.disabled) return;
      event.preventDefault();
      el.picker.classList.add("dragging");
    });
    el.picker.addEventListener("dragleave", () => el.picker.classList.remove("dragging"));
    // A file dropped anywhere on the page is taken like one dropped on the
    // picker, or refused; the browser must never open it in place of the page.
    win.addEventListener("dragover", (event) => event.preventDefault());
    win.addEventListener("drop", (event) => {
      event.preventDefault();
      el.picker.classList.remove("dragging");
      if (usable(el.fileInput) && event.dataTransfer) page.pick([...event.dataTransfer.files]);
    });
    el.clear.addEventListener("click", () => page.clear());
    el.send.addEventListener("click", () => page.send());
    el.finalizeButton.addEventListener("click", () => page.complete());
    win.addEventListener("beforeunload", (event) => {
      if (!page.batchOpen()) return;
      event.preventDefault();
      event.returnValue = "";
    });
  }

  // The input is live before the scripts arrive on a slow link: a book picked
  // meanwhile fired its change event before anyone listened.
  return { el, render, bind, takePicked };
}
