// Test doubles for the browser pieces the modules use: timers on a manual
// clock, an upload request, and windows that post messages to each other.

export class FakeClock {
  constructor() {
    this.now = 0;
    this.timers = new Map();
    this.nextId = 1;
    this.setTimeout = (fn, ms = 0) => this.#add(fn, ms, null);
    this.setInterval = (fn, ms = 0) => this.#add(fn, ms, ms);
    this.clearTimeout = (id) => this.timers.delete(id);
    this.clearInterval = (id) => this.timers.delete(id);
  }

  #add(fn, ms, interval) {
    const id = this.nextId++;
    this.timers.set(id, { at: this.now + Math.max(0, ms), fn, interval });
    return id;
  }

  // Runs every timer due within `ms`, in time order, moving the clock along.
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, timer] of this.timers) {
        if (timer.at <= end && (next === null || timer.at < next.at)) {
          nextId = id;
          next = timer;
        }
      }
      if (next === null) break;
      this.now = next.at;
      if (next.interval === null) this.timers.delete(nextId);
      else next.at += Math.max(1, next.interval);
      next.fn();
    }
    this.now = end;
  }

  get pending() {
    return this.timers.size;
  }
}

export class FakeRequest {
  constructor() {
    this.upload = {};
    this.headers = {};
    this.aborted = false;
    this.status = 0;
    this.responseText = "";
  }

  open(method, url) {
    this.method = method;
    this.url = url;
  }

  setRequestHeader(name, value) {
    this.headers[name] = value;
  }

  send(body) {
    this.body = body;
  }

  abort() {
    this.aborted = true;
    if (this.onabort) this.onabort();
  }

  progress(loaded, total, lengthComputable = true) {
    this.upload.onprogress({ loaded, total, lengthComputable });
  }

  bodySent() {
    this.upload.onload();
  }

  respond(status, body) {
    this.status = status;
    this.responseText = typeof body === "string" ? body : JSON.stringify(body);
    this.onload();
  }
}

// Copies a posted message the way a browser would, except that files keep
// their identity here (Node's own clone drops a file's name).
function cloneForPost(value) {
  if (value instanceof Blob) return value;
  if (Array.isArray(value)) return value.map(cloneForPost);
  if (typeof value === "object" && value !== null && !ArrayBuffer.isView(value) && !(value instanceof ArrayBuffer)) {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, cloneForPost(item)]));
  }
  return structuredClone(value);
}

// Lets pending promise callbacks and posted messages run.
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setImmediate(resolve));
}

// A window with an origin. Messages are delivered asynchronously, only when
// the target origin matches, with the sender as source, like a browser does.
export class FakeWindow {
  constructor(origin, clock = new FakeClock()) {
    this.origin = origin;
    this.location = { origin };
    this.listeners = new Set();
    this.clock = clock;
    this.setTimeout = clock.setTimeout;
    this.clearTimeout = clock.clearTimeout;
    this.setInterval = clock.setInterval;
    this.clearInterval = clock.clearInterval;
    this.closed = false;
    this.opened = [];
    this.crypto = globalThis.crypto;
    this.document = { visibilityState: "visible" };
    this.otherListeners = new Map();
  }

  addEventListener(type, fn) {
    if (type === "message") this.listeners.add(fn);
    else this.#others(type).add(fn);
  }

  removeEventListener(type, fn) {
    if (type === "message") this.listeners.delete(fn);
    else this.#others(type).delete(fn);
  }

  #others(type) {
    if (!this.otherListeners.has(type)) this.otherListeners.set(type, new Set());
    return this.otherListeners.get(type);
  }

  // Fires a non-message event (visibilitychange, pagehide) at this window.
  dispatch(type, event = {}) {
    for (const listener of [...this.#others(type)]) listener({ type, ...event });
  }

  // A handle for posting to this window as `sender` would hold it.
  handleFor(sender) {
    const target = this;
    return {
      get closed() {
        return target.closed;
      },
      postMessage(data, targetOrigin) {
        if (target.closed || targetOrigin !== target.origin) return;
        const event = { data: cloneForPost(data), origin: sender.origin, source: target.handleOf(sender) };
        setImmediate(() => {
          for (const listener of [...target.listeners]) listener(event);
        });
      },
    };
  }

  // The same object every time, so that `event.source === opener` holds.
  handleOf(other) {
    this.handles ??= new Map();
    if (!this.handles.has(other)) this.handles.set(other, other.handleFor(this));
    return this.handles.get(other);
  }

  // Stands in for window.open: `factory(url)` supplies the opened window.
  openWith(factory) {
    this.open = (url) => {
      this.opened.push(url);
      const child = factory(url);
      if (!child) return null;
      child.opener = child.handleOf(this);
      return this.handleOf(child);
    };
  }

  // Collects what this window receives, for assertions.
  record() {
    const received = [];
    this.addEventListener("message", (event) => received.push(event));
    return received;
  }
}
