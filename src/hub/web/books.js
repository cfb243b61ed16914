// The books page's state with no DOM: the queue of chosen books, each book's
// state through a hand-off, the overall progress, and what a reload keeps.

// What every receiver accepts unless its own status says otherwise (a KEPUB
// ends in ".epub"), and its default limit per file.
export const DOCUMENTED_LIMITS = Object.freeze({
  acceptedExtensions: Object.freeze([".epub", ".txt", ".cbz"]),
  maxBytes: 524288000,
});

export const BOOK_TEXT = Object.freeze({
  waiting: "等待发送",
  sending: (percent) => `发送中 ${percent}%`,
  awaiting: "等待 Kobo 保存",
  stored: "已暂存，等待发布",
  published: "已发布到 Kobo",
  refused: (reason) => `未发送：${reason}`,
  failed: (reason) => `发送失败：${reason}`,
  notSent: "未发送",
  notPublished: (reason) => `已暂存，未发布：${reason}`,
  wrongType: "此文件类型不能直接发送到 Kobo，请先在网页完成转换。",
  tooLarge: (limit) => `文件超过 Kobo 单文件接收上限 ${formatBytes(limit)}。`,
  duplicate: (count) => `已忽略 ${count} 个同名文件；Kobo 不会覆盖同名书籍。`,
});

// Final states: nothing more happens to the book in this hand-off.
export const END_STATES = Object.freeze(["published", "refused", "failed", "not-sent", "not-published"]);

export function formatBytes(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return "未知";
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}

export function normalizeName(name) {
  return String(name ?? "").normalize("NFC").toLowerCase();
}

function extensionList(extensions) {
  return extensions.map((e) => e.slice(1).toUpperCase()).join("、");
}

export function limitsText(limits = DOCUMENTED_LIMITS) {
  return `可发送 ${extensionList(limits.acceptedExtensions)}（含 KEPUB），单个文件不超过 ${formatBytes(limits.maxBytes)}。`;
}

// The receiver's limits as it reported them, each part falling back to the
// documented one when missing or malformed.
export function readLimits(reported = {}) {
  const list = reported && reported.acceptedExtensions;
  const extensions =
    Array.isArray(list) && list.length > 0 && list.length <= 32 && list.every((e) => typeof e === "string" && /^\.[a-z0-9]+$/.test(e))
      ? [...list]
      : [...DOCUMENTED_LIMITS.acceptedExtensions];
  const max = reported && reported.maxBytes;
  return { acceptedExtensions: extensions, maxBytes: Number.isSafeInteger(max) && max > 0 ? max : DOCUMENTED_LIMITS.maxBytes };
}

// Why `file` may not go to a receiver with these limits, in the receiver
// page's own words; null when it may.
export function refusalReason(file, limits) {
  const name = normalizeName(file.name);
  if (!limits.acceptedExtensions.some((suffix) => name.endsWith(suffix))) return BOOK_TEXT.wrongType;
  if (!(file.size > 0) || file.size > limits.maxBytes) return BOOK_TEXT.tooLarge(limits.maxBytes);
  return null;
}

function percentOf(loaded, total) {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.round((100 * loaded) / total)));
}

// The chosen books and their states. `onChange` runs after every change.
export class BookQueue {
  constructor() {
    this.books = [];
    this.nextId = 1;
  }

  // Adds files whose names are new here (case and Unicode form folded, as the
  // receiver's names clash on the e-reader); returns how many were ignored.
  add(files) {
    let ignored = 0;
    const keys = new Set(this.books.map((b) => b.key));
    for (const file of files) {
      const key = normalizeName(file.name);
      if (key === "" || keys.has(key)) {
        ignored++;
        continue;
      }
      keys.add(key);
      this.books.push({ id: this.nextId++, key, file, name: file.name, size: file.size, state: "waiting", label: BOOK_TEXT.waiting, loaded: 0 });
    }
    return ignored;
  }

  remove(id) {
    this.books = this.books.filter((b) => b.id !== id);
  }

  clear() {
    this.books = [];
  }

  get(id) {
    return this.books.find((b) => b.id === id) ?? null;
  }

  // Books not yet handed over; a book that ended is sent again only after it
  // is picked again.
  get waiting() {
    return this.books.filter((b) => b.state === "waiting");
  }

  get totalBytes() {
    return this.books.reduce((sum, b) => sum + b.size, 0);
  }

  // The books already in a final state leave the queue, so that the next
  // choice starts a fresh hand-off.
  dropEnded() {
    this.books = this.books.filter((b) => !END_STATES.includes(b.state));
  }

  // Per-book progress from the local page: `phase` and bytes as it reports them.
  progress(id, { phase, loaded, total }) {
    const book = this.get(id);
    if (!book) return;
    book.state = "sending";
    book.loaded = Math.min(book.size, Math.max(book.loaded, Number.isFinite(loaded) ? loaded : 0));
    book.label = phase === "awaiting-kobo" || phase === "complete" ? BOOK_TEXT.awaiting : BOOK_TEXT.sending(percentOf(loaded, total || book.size));
  }

  // Moves a book to one of: stored, published, refused, failed, not-sent,
  // not-published; `reason` completes the label where it has one.
  settle(id, state, reason = "") {
    const book = this.get(id);
    if (!book) return;
    book.state = state;
    if (state === "stored" || state === "published") book.loaded = book.size;
    book.label = {
      stored: BOOK_TEXT.stored,
      published: BOOK_TEXT.published,
      refused: BOOK_TEXT.refused(reason),
      failed: BOOK_TEXT.failed(reason),
      "not-sent": reason ? BOOK_TEXT.refused(reason) : BOOK_TEXT.notSent,
      "not-published": BOOK_TEXT.notPublished(reason),
    }[state];
  }

  // Overall progress over the books in this hand-off that were meant to go:
  // a book refused before sending or never sent does not hold it back.
  overall(ids) {
    const books = this.books.filter((b) => ids.includes(b.id) && b.state !== "refused" && b.state !== "not-sent");
    const total = books.reduce((sum, b) => sum + b.size, 0);
    const loaded = books.reduce((sum, b) => sum + b.loaded, 0);
    return { loaded, total, percent: percentOf(loaded, total) };
  }
}

// A one-line account of how the hand-off ended.
export function summarize(books) {
  const count = (state) => books.filter((b) => b.state === state).length;
  const published = count("published");
  const refused = count("refused") + count("failed");
  const notSent = count("not-sent");
  const notPublished = count("not-published");
  const parts = [`已发布 ${published} 本`];
  if (refused > 0) parts.push(`被拒绝 ${refused} 本`);
  if (notSent > 0) parts.push(`未发送 ${notSent} 本`);
  if (notPublished > 0) parts.push(`已暂存未发布 ${notPublished} 本`);
  return parts.join("，") + "。";
}

// What survives a reload of the books page (sessionStorage, this tab only):
// the chosen device and the end states of the last hand-off. Never the code,
// the device's address or its ticket; the files themselves cannot be kept.
export const PAGE_STATE_KEY = "inkrelay.books-page.v1";

export function savePageState(storage, { deviceKey, results }) {
  const state = {
    deviceKey: typeof deviceKey === "string" ? deviceKey : null,
    results: (results ?? []).map(({ name, size, state: s, label }) => ({ name, size, state: s, label })),
  };
  try {
    storage.setItem(PAGE_STATE_KEY, JSON.stringify(state));
  } catch {
    // Without storage a reload starts afresh, which is still correct.
  }
}

export function loadPageState(storage) {
  let parsed;
  try {
    parsed = JSON.parse(storage.getItem(PAGE_STATE_KEY) ?? "null");
  } catch {
    parsed = null;
  }
  const empty = { deviceKey: null, results: [] };
  if (typeof parsed !== "object" || parsed === null) return empty;
  const deviceKey = typeof parsed.deviceKey === "string" && /^[A-Za-z0-9_-]{43}$/.test(parsed.deviceKey) ? parsed.deviceKey : null;
  const results = Array.isArray(parsed.results)
    ? parsed.results
        .filter((r) => r && typeof r.name === "string" && Number.isFinite(r.size) && END_STATES.includes(r.state) && typeof r.label === "string")
        .slice(0, 200)
        .map(({ name, size, state, label }) => ({ name, size, state, label }))
    : [];
  return { deviceKey, results };
}
