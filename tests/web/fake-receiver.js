// A receiver that follows the upload and completion rules the page relies on
// (one open batch, staged names, receipts replayed per batch), reached the way
// the page reaches the real one: `fetch` for status and completion, an
// XMLHttpRequest stand-in for uploads. Faults are queued per request.

const STAGED_EXISTS = "同名文件已经存在";
const LIBRARY_EXISTS = "书库中已经存在同名文件";
const BATCH_CONFLICT = "批次已完成或接收器仍有其他未完成批次，请先核对传输状态";

function reply(status, body) {
  const text = JSON.stringify(body);
  return { status, ok: status >= 200 && status <= 299, json: async () => JSON.parse(text) };
}

const never = () => new Promise(() => {});

export class FakeReceiver {
  constructor({ keepReceiving = false, capabilities = ["book-upload/v1", "confirmed-publication/v1"], ticket = "ticket-0123456789" } = {}) {
    this.keepReceiving = keepReceiving;
    this.capabilities = capabilities;
    this.ticket = ticket;
    this.openBatch = "";
    this.staged = new Map();
    this.library = new Map();
    this.receipts = new Map();
    this.closed = false;
    // Faults, taken in order: uploads ("ok", "lose-reply", "hang", "hold",
    // or a reply { status, body }), status queries ("hang") and completions
    // ("hang", "hold", "lose-reply", or a reply). A held request waits for
    // `release()`, which runs the held requests in order.
    // `gone`: nothing answers (the receiver closed); `expired`: every ticket
    // is refused (the session is over).
    this.uploadFaults = [];
    this.statusFaults = [];
    this.completeFaults = [];
    // Refusals given where the real receiver checks its busy slot: before the
    // session, batch and name-clash checks.
    this.slotFaults = [];
    this.requests = [];
    this.held = [];
    this.gone = false;
    this.expired = false;
    this.fetch = (url, init = {}) => this.#fetch(new URL(url), init);
    this.createRequest = () => new FakeUploadRequest(this);
  }

  release() {
    for (const go of this.held.splice(0)) go();
  }

  async #fetch(url, init) {
    this.requests.push(`${init.method ?? "GET"} ${url.pathname}`);
    if (this.gone) throw new TypeError("Failed to fetch");
    if (this.expired || url.searchParams.get("ticket") !== this.ticket) return reply(401, { error: "invalid_ticket", message: "连接票据无效或已经过期" });
    if (url.pathname === "/api/status") {
      if (this.statusFaults.shift() === "hang") return never();
      return reply(200, {
        acceptedExtensions: [".epub", ".txt", ".cbz"],
        active: false,
        capabilities: this.capabilities,
        device: { id: "device-0123456789abcdef", model: "m", name: "n" },
        maxBytes: 1000000,
      });
    }
    if (url.pathname === "/api/session/complete" && init.method === "POST") {
      const fault = this.completeFaults.shift();
      if (fault === "hang") return never();
      if (fault === "hold") await new Promise((resolve) => this.held.push(resolve));
      if (typeof fault === "object") return reply(fault.status, fault.body);
      const answer = this.#complete(url.searchParams.get("batch") ?? "");
      if (fault === "lose-reply") throw new TypeError("Failed to fetch");
      return answer;
    }
    return reply(404, {});
  }

  #complete(batch) {
    if (batch !== "" && this.receipts.has(batch)) return this.#receipt(batch, this.receipts.get(batch));
    if (batch !== this.openBatch) return reply(409, { error: "batch_conflict", message: BATCH_CONFLICT });
    if (this.staged.size === 0) return reply(400, { error: "empty_batch", message: "本次没有可发布的文件" });
    const count = this.staged.size;
    for (const [name, size] of this.staged) this.library.set(name, size);
    this.staged.clear();
    this.openBatch = "";
    if (batch !== "") this.receipts.set(batch, count);
    this.closed = batch === "" || !this.keepReceiving;
    return this.#receipt(batch, count);
  }

  #receipt(batchId, fileCount) {
    const closing = !this.keepReceiving;
    return reply(202, { batchId, closing, closesInMs: closing ? 5000 : 0, fileCount, published: true, importRequired: fileCount >= 1 });
  }

  // The admission checks of an upload: a refusal, or null to go on.
  admit(url) {
    const name = url.searchParams.get("name");
    const batch = url.searchParams.get("batch") ?? "";
    if (this.expired || url.searchParams.get("ticket") !== this.ticket) return { status: 401, body: { error: "invalid_ticket", message: "连接票据无效或已经过期" } };
    const slot = this.slotFaults.shift();
    if (slot) return slot;
    if (this.closed) return { status: 409, body: { error: "session_completed", message: "本次传书已经完成，请重新开启会话" } };
    const open = this.openBatch !== "" || this.staged.size > 0;
    if ((batch !== "" && this.receipts.has(batch)) || (open && batch !== this.openBatch)) {
      return { status: 409, body: { error: "batch_conflict", message: BATCH_CONFLICT } };
    }
    if (/[?:*"<>|]/.test(name)) return { status: 400, body: { error: "invalid_file_name", message: "文件名包含不允许的路径或控制字符" } };
    if (this.library.has(name)) return { status: 409, body: { error: "file_exists", message: LIBRARY_EXISTS } };
    if (this.staged.has(name)) return { status: 409, body: { error: "file_exists", message: STAGED_EXISTS } };
    return null;
  }

  store(url, size) {
    this.openBatch = url.searchParams.get("batch") ?? "";
    this.staged.set(url.searchParams.get("name"), size);
  }
}

class FakeUploadRequest {
  constructor(receiver) {
    this.receiver = receiver;
    this.upload = {};
    this.status = 0;
    this.responseText = "";
  }

  open(method, url) {
    this.url = new URL(url);
  }

  setRequestHeader() {}

  abort() {
    if (this.onabort) this.onabort();
  }

  send(body) {
    const receiver = this.receiver;
    receiver.requests.push(`POST /api/upload ${this.url.searchParams.get("name")}`);
    if (receiver.gone) {
      setImmediate(() => this.onerror());
      return;
    }
    setImmediate(() => {
      const refusal = receiver.admit(this.url);
      if (refusal) return this.#respond(refusal.status, refusal.body);
      const fault = receiver.uploadFaults.shift();
      this.upload.onprogress({ loaded: body.size, total: body.size, lengthComputable: true });
      this.upload.onload();
      if (fault === "hang") return;
      if (fault === "hold") {
        receiver.held.push(() => {
          receiver.store(this.url, body.size);
          this.#respond(201, { bytes: body.size, fileName: this.url.searchParams.get("name"), sha256: "0".repeat(64) });
        });
        return;
      }
      if (typeof fault === "object") return this.#respond(fault.status, fault.body);
      receiver.store(this.url, body.size);
      if (fault === "lose-reply") return this.onerror();
      const name = this.url.searchParams.get("name");
      this.#respond(201, { bytes: body.size, fileName: name, sha256: "0".repeat(64) });
    });
  }

  #respond(status, body) {
    this.status = status;
    this.responseText = JSON.stringify(body);
    this.onload();
  }
}

// The tab's session storage.
export class FakeStorage {
  constructor() {
    this.items = new Map();
  }

  getItem(key) {
    return this.items.has(key) ? this.items.get(key) : null;
  }

  setItem(key, value) {
    this.items.set(key, String(value));
  }

  removeItem(key) {
    this.items.delete(key);
  }
}
