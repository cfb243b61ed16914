// What the page is sending: the queue of picked files with their shown state,
// and the open batch (its identifier, what the receiver already staged), kept
// in the tab's session storage so that a reload does not strand it.

import { FILE_STATE_LABELS, mergeFileQueue, normalizeTargetName } from "./transfer.js";

// Characters the e-reader's FAT storage cannot hold in a name; the receiver
// refuses them too, but only once the book is on its way.
const UNSTORABLE_NAME = /[?:*"<>|]/;

export function unstorableNameMessage(name) {
  if (!UNSTORABLE_NAME.test(String(name ?? ""))) return null;
  return `“${name}”的文件名含有 Kobo 存储不能保存的字符（? : * " < > |），请先重命名文件再选择；尚未发送此文件。`;
}

export const keyOf = (name) => normalizeTargetName(name);

const waiting = () => ({ kind: "waiting", label: FILE_STATE_LABELS.waiting });

// The picked files in order. An entry is { key, name, size, file, kind, label };
// `file` is absent for a book restored after a reload (it is on the receiver).
export class TransferQueue {
  constructor() {
    this.entries = [];
  }

  get length() {
    return this.entries.length;
  }

  get totalBytes() {
    return this.entries.reduce((sum, entry) => sum + entry.size, 0);
  }

  find(name) {
    const key = keyOf(name);
    return this.entries.find((entry) => entry.key === key);
  }

  // Adds the selection. Refused: names the storage cannot hold, books this
  // batch already staged (`stagedKeys`), and names already queued.
  add(selected, stagedKeys = new Set()) {
    const unstorable = [];
    const staged = [];
    const candidates = [];
    for (const file of selected) {
      if (unstorableNameMessage(file.name)) unstorable.push(file);
      else if (stagedKeys.has(keyOf(file.name))) staged.push(file);
      else candidates.push(file);
    }
    const current = this.entries.map((entry) => ({ name: entry.name }));
    const merged = mergeFileQueue(current, candidates);
    for (const file of merged.files.slice(current.length)) {
      this.entries.push({ key: keyOf(file.name), name: file.name, size: file.size, file, ...waiting() });
    }
    return { rejected: merged.rejected, unstorable, staged };
  }

  // A row without a file: a book the receiver holds after a reload, or one
  // the parent window announced.
  addRow(name, size, kind = "done", label = FILE_STATE_LABELS.staged) {
    if (this.find(name)) return;
    this.entries.push({ key: keyOf(name), name, size, file: null, kind, label });
  }

  remove(entry) {
    this.entries = this.entries.filter((item) => item !== entry);
  }

  clear() {
    this.entries = [];
  }

  set(entry, kind, label) {
    entry.kind = kind;
    entry.label = label;
  }

  // Files still to be sent, in queue order.
  unsent() {
    return this.entries.filter((entry) => entry.kind !== "done" && entry.file);
  }
}

// The open batch. `staged` lists the books the receiver confirmed ({name, size});
// `uncertain` the names whose upload ended without a reply, so the receiver
// may hold them; `attempted` is set once a completion was sent, so that a
// reload does not claim the books are still unpublished.
export function newBatch(id) {
  return { id, completed: 0, receivedBytes: 0, staged: [], uncertain: [], attempted: false };
}

export function stagedKeys(batch) {
  return new Set(batch.staged.map((item) => keyOf(item.name)));
}

const storageKey = (ticket) => `inkrelay.batch.${ticket}`;
const isName = (value) => typeof value === "string" && value !== "";
const isCount = (value) => Number.isSafeInteger(value) && value >= 0;

// Storage may be missing or refuse (private browsing, quota): the page then
// works as before, only without surviving a reload.
export function saveBatch(storage, ticket, batch) {
  try {
    storage?.setItem(storageKey(ticket), JSON.stringify(batch));
  } catch {
    // Nothing to do: the batch lives on in the page.
  }
}

export function forgetBatch(storage, ticket) {
  try {
    storage?.removeItem(storageKey(ticket));
  } catch {
    // As above.
  }
}

// The batch saved for this ticket, or null when none or not well-formed.
export function loadBatch(storage, ticket, isValidId) {
  let value;
  try {
    value = JSON.parse(storage?.getItem(storageKey(ticket)) ?? "null");
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || !isValidId(value.id)) return null;
  if (!isCount(value.completed) || !isCount(value.receivedBytes)) return null;
  if (!Array.isArray(value.staged) || !value.staged.every((item) => item && isName(item.name) && isCount(item.size))) return null;
  if (!Array.isArray(value.uncertain) || !value.uncertain.every(isName)) return null;
  return {
    id: value.id,
    completed: value.completed,
    receivedBytes: value.receivedBytes,
    staged: value.staged.map(({ name, size }) => ({ name, size })),
    uncertain: [...value.uncertain],
    attempted: value.attempted === true,
  };
}
