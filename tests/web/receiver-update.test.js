import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  CATALOG_URL,
  RELEASE_ORIGIN,
  UPDATE_PACKAGE_LIMIT,
  boundedResponse,
  mountUpdatePage,
  updateSupport,
  validateCatalog,
  validatePrepared,
} from "../../web/receiver-update.js";

const catalog = (overrides = {}) => ({
  protocol: "zrq-receiver-update-catalog/v1",
  version: "0.5.0",
  bytes: 4096,
  url: `${RELEASE_ORIGIN}/receiver-updates/inkrelay-0.5.0.zrqu`,
  ...overrides,
});

// A response whose body arrives in the given chunks.
function streamed(chunks, { ok = true, redirected = false, length = null } = {}) {
  let cancelled = false;
  const body = new ReadableStream({
    pull(controller) {
      const next = chunks.shift();
      if (next === undefined) controller.close();
      else controller.enqueue(new Uint8Array(next));
    },
    cancel() {
      cancelled = true;
    },
  });
  return {
    ok,
    redirected,
    headers: new Headers(length === null ? {} : { "content-length": String(length) }),
    body,
    get cancelled() {
      return cancelled;
    },
  };
}

describe("receiver update page", () => {
  test("the limit is the receiver's upload limit and the catalogue lives on the release origin", () => {
    assert.equal(UPDATE_PACKAGE_LIMIT, 32 * 1024 * 1024 + 4096 + 128);
    assert.equal(CATALOG_URL, `${RELEASE_ORIGIN}/receiver-updates/latest.json`);
    assert.match(RELEASE_ORIGIN, /^https:\/\/[^/]+$/);
  });

  test("updateSupport", () => {
    assert.deepEqual(updateSupport({ version: "0.4.21", capabilities: ["book-upload/v1", "receiver-update/v1"] }), {
      currentVersion: "0.4.21",
      supported: true,
    });
    assert.deepEqual(updateSupport({ version: "0.4", capabilities: ["book-upload/v1"] }), {
      currentVersion: null,
      supported: false,
    });
    assert.deepEqual(updateSupport({ version: 7, capabilities: "receiver-update/v1" }), {
      currentVersion: null,
      supported: false,
    });
    assert.deepEqual(updateSupport(null), { currentVersion: null, supported: false });
  });

  test("validateCatalog accepts a release on the release origin", () => {
    assert.deepEqual(validateCatalog(catalog()), {
      version: "0.5.0",
      bytes: 4096,
      url: `${RELEASE_ORIGIN}/receiver-updates/inkrelay-0.5.0.zrqu`,
    });
    assert.equal(validateCatalog(catalog({ bytes: UPDATE_PACKAGE_LIMIT })).bytes, UPDATE_PACKAGE_LIMIT);
  });

  test("validateCatalog refuses malformed entries and untrusted addresses", () => {
    const malformed = [
      null,
      [],
      catalog({ protocol: "zrq-receiver-update-catalog/v2" }),
      catalog({ version: "0.5" }),
      catalog({ bytes: 99 }),
      catalog({ bytes: UPDATE_PACKAGE_LIMIT + 1 }),
      catalog({ bytes: 4096.5 }),
      catalog({ bytes: "4096" }),
    ];
    for (const value of malformed) {
      assert.throws(() => validateCatalog(value), { message: "更新目录格式不正确，请稍后重试。" }, JSON.stringify(value));
    }
    const untrusted = [
      "https://elsewhere.example/receiver-updates/inkrelay-0.5.0.zrqu",
      `${RELEASE_ORIGIN.replace("https:", "http:")}/receiver-updates/inkrelay-0.5.0.zrqu`,
      `${RELEASE_ORIGIN}:8443/receiver-updates/inkrelay-0.5.0.zrqu`,
      `${RELEASE_ORIGIN}/receiver-updates/inkrelay-0.5.0.zrqu?x=1`,
      `${RELEASE_ORIGIN}/receiver-updates/inkrelay-0.5.0.zrqu?`,
      `${RELEASE_ORIGIN}/receiver-updates/inkrelay-0.5.0.zrqu#top`,
      `${RELEASE_ORIGIN}/receiver-updates/inkrelay-0.5.0.bin`,
      `${RELEASE_ORIGIN}/receiver-updates/.zrqu`,
      `${RELEASE_ORIGIN}/receiver-updates/sub/inkrelay.zrqu`,
      `${RELEASE_ORIGIN}/receiver-updates/../inkrelay.zrqu`,
      `${RELEASE_ORIGIN}/receiver-updates/%2e%2e.zrqu`,
      `https://user:pw@${RELEASE_ORIGIN.slice(8)}/receiver-updates/inkrelay.zrqu`,
      "/receiver-updates/inkrelay-0.5.0.zrqu",
      42,
    ];
    for (const url of untrusted) {
      assert.throws(() => validateCatalog(catalog({ url })), { message: "更新包地址不受信任。" }, String(url));
    }
  });

  test("validatePrepared", () => {
    const id = "0123456789abcdef0123456789abcdef";
    assert.deepEqual(validatePrepared({ id, phase: "prepared", version: "0.5.0-rc.1", bytes: 9 }), {
      id,
      version: "0.5.0-rc.1",
    });
    for (const value of [
      { id, phase: "applying", version: "0.5.0" },
      { id: id.toUpperCase(), phase: "prepared", version: "0.5.0" },
      { id: id.slice(1), phase: "prepared", version: "0.5.0" },
      { id, phase: "prepared", version: "v0.5.0" },
      null,
    ]) {
      assert.throws(() => validatePrepared(value), { message: "无法确认更新包校验结果，没有开始安装。" });
    }
  });

  test("boundedResponse collects the body in order and reports progress", async () => {
    const seen = [];
    const blob = await boundedResponse(streamed([[1, 2], [3], [4, 5, 6]]), 6, (n) => seen.push(n));
    assert.deepEqual([...new Uint8Array(await blob.arrayBuffer())], [1, 2, 3, 4, 5, 6]);
    assert.deepEqual(seen, [2, 3, 6]);
  });

  test("boundedResponse refuses failures, redirects and bodies over the limit", async () => {
    await assert.rejects(boundedResponse(streamed([], { ok: false }), 10), {
      message: "暂时无法下载更新；不影响已有传书功能。",
    });
    await assert.rejects(boundedResponse(streamed([], { redirected: true }), 10), {
      message: "暂时无法下载更新；不影响已有传书功能。",
    });
    const declared = streamed([[1]], { length: 11 });
    await assert.rejects(boundedResponse(declared, 10), { message: "更新包超过大小上限。" });

    // A body that says nothing of its size is cut as soon as it passes the limit.
    const endless = streamed([[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12], [13]]);
    const seen = [];
    await assert.rejects(boundedResponse(endless, 10, (n) => seen.push(n)), { message: "更新包超过大小上限。" });
    assert.deepEqual(seen, [4, 8]);
    assert.equal(endless.cancelled, true);

    await assert.rejects(boundedResponse({ ok: true, redirected: false, headers: new Headers(), body: null }, 10), {
      message: "当前浏览器无法安全下载更新包，请使用已下载的更新包或稍后重试。",
    });
  });
});

// The page's elements as plain objects: enough for the script to show,
// hide, enable, label and focus them, and for a test to click them.
function fakeDocument() {
  const doc = { activeElement: null };
  const ids = ["update-current", "update-status", "update-progress", "update-check", "update-download", "update-apply", "update-cancel", "update-reconnect", "update-repair", "update-file"];
  const hiddenAtFirst = new Set(["update-progress", "update-download", "update-apply", "update-cancel", "update-reconnect", "update-repair"]);
  const elements = new Map();
  for (const id of ids) {
    const listeners = {};
    const element = {
      id,
      hidden: hiddenAtFirst.has(id),
      disabled: id === "update-check" || id === "update-file",
      textContent: "",
      value: 0,
      files: [],
      addEventListener: (type, fn) => (listeners[type] = fn),
      removeAttribute() {},
      scrollIntoView() {},
      focus() {
        doc.activeElement = element;
      },
      fire: (type) => listeners[type]?.(),
    };
    elements.set(id, element);
  }
  doc.getElementById = (id) => elements.get(id) ?? null;
  return doc;
}

const PACKAGE_ID = "0123456789abcdef0123456789abcdef";

// A receiver and the release site behind one fetch; `apply` decides the answer to the installation.
function updateWorld({ version = "0.4.0", capabilities = ["receiver-update/v1"], phase = "idle", catalogVersion = "0.5.0", packageBytes = 4096, stagedVersion = catalogVersion, apply = "restarting" } = {}) {
  const calls = [];
  const json = (status, body) => ({ ok: status >= 200 && status < 300, status, redirected: false, json: async () => body, headers: new Headers() });
  const stream = (bytes) => streamed([new Array(bytes).fill(7)]);
  const fetch = async (url, init = {}) => {
    const { pathname, origin } = new URL(url);
    calls.push(`${init.method ?? "GET"} ${origin === RELEASE_ORIGIN ? "release:" : ""}${pathname}`);
    if (url === CATALOG_URL) return streamed([[...new TextEncoder().encode(JSON.stringify(catalog({ version: catalogVersion })))]]);
    if (origin === RELEASE_ORIGIN) return stream(packageBytes);
    if (pathname === "/api/status") return json(200, { version, capabilities });
    if (pathname === "/api/receiver-update") return json(200, { phase, version: "0.3.9" });
    if (pathname === "/api/receiver-update/cancel") return json(200, { phase: "idle" });
    if (pathname === "/api/receiver-update/apply") {
      if (apply === "lost") throw new TypeError("Failed to fetch");
      return json(202, { phase: "restarting" });
    }
    return json(404, {});
  };
  class XMLHttpRequest {
    constructor() {
      this.upload = {};
    }
    open(method, url) {
      calls.push(`${method} ${new URL(url).pathname}`);
    }
    setRequestHeader() {}
    send() {
      setImmediate(() => {
        this.status = 201;
        this.responseText = JSON.stringify({ phase: "prepared", id: PACKAGE_ID, version: stagedVersion });
        this.onload();
      });
    }
  }
  const location = { href: "http://192.168.1.20:8181/receiver-update?ticket=tk" };
  return { calls, env: { fetch, XMLHttpRequest, location } };
}

async function openUpdatePage(options) {
  const doc = fakeDocument();
  const world = updateWorld(options);
  await mountUpdatePage(doc, world.env);
  const $ = (id) => doc.getElementById(id);
  const press = async (id) => {
    $(id).focus();
    $(id).fire("click");
    for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
  };
  return { doc, $, press, calls: world.calls };
}

describe("receiver update page states", () => {
  test("an installation whose answer was lost is never offered again", async () => {
    const page = await openUpdatePage({ apply: "lost" });
    await page.press("update-check");
    assert.equal(page.doc.activeElement, page.$("update-download"), "focus follows to the next step");
    await page.press("update-download");
    assert.equal(page.$("update-status").textContent, "连接已中断，更新结果尚未确认。请先重新连接查看版本，不要重复更新。");
    assert.equal(page.$("update-reconnect").hidden, false);
    assert.deepEqual([page.$("update-apply").hidden, page.$("update-download").hidden, page.$("update-check").hidden], [true, true, true]);
    assert.equal(page.doc.activeElement, page.$("update-status"), "focus does not fall to the page's start");
    const before = page.calls.length;
    await page.press("update-apply");
    await page.press("update-download");
    assert.equal(page.calls.length, before, "nothing more is sent");
  });

  test("downloads that are short or of another version are not installed", async () => {
    const short = await openUpdatePage({ packageBytes: 4095 });
    await short.press("update-check");
    await short.press("update-download");
    assert.equal(short.$("update-status").textContent, "下载的更新包不完整，没有开始安装。");
    assert.equal(short.calls.some((c) => c.includes("prepare")), false, "nothing was uploaded");

    const other = await openUpdatePage({ stagedVersion: "0.5.1" });
    await other.press("update-check");
    await other.press("update-download");
    assert.equal(other.$("update-status").textContent, "更新包版本与所选版本不符，没有安装。请稍后重试。");
    assert.ok(other.calls.includes("POST /api/receiver-update/cancel"));
    assert.equal(other.calls.includes("POST /api/receiver-update/apply"), false);
    assert.equal(other.$("update-apply").hidden, true);
  });

  test("what the page offers at start and after a check", async () => {
    const probation = await openUpdatePage({ phase: "probation" });
    assert.equal(probation.$("update-status").textContent, "更新尚未完成，请稍后重新连接查看版本，不要重复操作。");
    assert.deepEqual([probation.$("update-reconnect").hidden, probation.$("update-check").hidden], [false, true]);

    const unsupported = await openUpdatePage({ capabilities: ["book-upload/v1"] });
    assert.match(unsupported.$("update-status").textContent, /^这个接收器尚不支持无线更新/);
    assert.deepEqual([unsupported.$("update-check").disabled, unsupported.$("update-file").disabled], [true, true]);

    const same = await openUpdatePage({ catalogVersion: "0.4.0" });
    await same.press("update-check");
    assert.equal(same.$("update-status").textContent, "当前版本与发布目录一致，无需更新。");
    assert.deepEqual([same.$("update-download").hidden, same.$("update-check").hidden], [true, false]);
  });
});
