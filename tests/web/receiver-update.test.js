import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  CATALOG_URL,
  RELEASE_ORIGIN,
  UPDATE_PACKAGE_LIMIT,
  boundedResponse,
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
