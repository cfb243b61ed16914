// The hub's browser routes, same origin only. Every reply is checked before
// the page uses it: the device's address must be a LAN http address, and a
// refusal's Chinese message is shown as the hub wrote it.

const TIMEOUT_MS = 15000;

export const API_TEXT = Object.freeze({
  network: "无法连接服务器，请检查网络后重试。",
  timeout: "服务器长时间没有回应，请稍后重试。",
  badReply: "服务器的回复无法识别，请稍后重试。",
  status: (status) => `服务器暂时无法处理请求（${status}），请稍后重试。`,
});

// A refusal or failure of a hub call: `status` 0 when no reply came.
export class HubError extends Error {
  constructor(status, code, message) {
    super(message);
    this.name = "HubError";
    this.status = status;
    this.code = code;
  }
}

const keyPattern = /^[A-Za-z0-9_-]{43}$/;

export function isDeviceKey(value) {
  return typeof value === "string" && keyPattern.test(value);
}

function text(value, limit) {
  return typeof value === "string" && value.length <= limit ? value : null;
}

// The receiver's origin when `value` is an http URL with no credentials, path
// or query (what the hub accepts from devices); else null.
export function localOrigin(value) {
  if (typeof value !== "string") return null;
  let url;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" || url.username || url.password || url.search || url.hash) return null;
  if (url.pathname !== "/") return null;
  return url.origin;
}

// The device and where it is now, from a redeem or locate reply; null when
// the reply is not one.
export function readLocation(reply) {
  if (typeof reply !== "object" || reply === null) return null;
  const device = reply.device;
  if (typeof device !== "object" || device === null) return null;
  const id = text(device.id, 200);
  const name = text(device.name, 200);
  const model = text(device.model, 200);
  if (!id || name === null || model === null || typeof reply.online !== "boolean") return null;
  const location = {
    device: { id, name, model },
    online: reply.online,
    lastSeenAt: text(reply.lastSeenAt, 64) ?? "",
    expiresAt: text(reply.expiresAt, 64) ?? "",
  };
  if (!reply.online) return location;
  const origin = localOrigin(reply.localUrl);
  const ticket = text(reply.ticket, 200);
  if (!origin || !ticket) return null;
  return { ...location, localUrl: origin, ticket };
}

// `fetch` and `timers` are the browser's; tests pass fakes.
export function createHubApi({ fetch: fetchImpl = globalThis.fetch.bind(globalThis), timers = globalThis } = {}) {
  async function call(path, body) {
    const abort = new AbortController();
    let timedOut = false;
    const timer = timers.setTimeout(() => {
      timedOut = true;
      abort.abort();
    }, TIMEOUT_MS);
    let response;
    try {
      response = await fetchImpl(path, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        cache: "no-store",
        credentials: "same-origin",
        referrerPolicy: "no-referrer",
        signal: abort.signal,
      });
    } catch {
      throw new HubError(0, "network", timedOut ? API_TEXT.timeout : API_TEXT.network);
    } finally {
      timers.clearTimeout(timer);
    }
    let reply = null;
    try {
      reply = await response.json();
    } catch {
      reply = null;
    }
    if (!response.ok) {
      const message = reply && typeof reply.message === "string" && reply.message !== "" ? reply.message : API_TEXT.status(response.status);
      const code = reply && typeof reply.error === "string" ? reply.error : "";
      throw new HubError(response.status, code, message);
    }
    if (reply === null) throw new HubError(response.status, "bad_reply", API_TEXT.badReply);
    return reply;
  }

  async function located(path, body, withKey) {
    const reply = await call(path, body);
    const location = readLocation(reply);
    if (!location || (withKey && !isDeviceKey(reply.deviceKey))) {
      throw new HubError(200, "bad_reply", API_TEXT.badReply);
    }
    return withKey ? { ...location, deviceKey: reply.deviceKey } : location;
  }

  return {
    redeemCode: (code) => located("/api/pairing/browser/redeem", { code }, true),
    redeemToken: (pairToken) => located("/api/pairing/browser/redeem", { pairToken }, true),
    locate: (deviceKey) => located("/api/pairing/browser/locate", { deviceKey }, false),
    forget: (deviceKey) => call("/api/pairing/browser/forget", { deviceKey }),
  };
}
