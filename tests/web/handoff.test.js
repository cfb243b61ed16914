import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  HANDOFF_CAPABILITIES,
  HANDOFF_PROTOCOL,
  SERIES_PROTOCOL,
  buildLocalHandoffUrl,
  createHandoffId,
  createHandoffMessage,
  createSeriesHandoffClient,
  hasHandoffCapability,
  installSeriesHandoffBridge,
  isTrustedPublicOrigin,
  isValidHandoffId,
  parseHandoffMessage,
  seriesReplyCode,
  seriesReplyMessage,
} from "../../web/handoff.js";
import { FakeClock, FakeWindow, settle } from "./support.js";

const ID = "handoff-0123456789abcdef";
const PUBLIC = "https://quillpost.example";
const LOCAL = "http://192.168.1.20:8181";
const TICKET = "abcdEFGH1234_-xy";
const BATCH = "batch-0123456789abcdef";

describe("identifiers and batch messages", () => {
  test("isValidHandoffId", () => {
    for (const id of ["a".repeat(16), "A-b_9".repeat(25) + "abc", crypto.randomUUID()]) assert.ok(isValidHandoffId(id), id);
    for (const id of ["a".repeat(15), "a".repeat(129), "a".repeat(15) + "!", "a".repeat(15) + " ", 12345678901234567, null]) {
      assert.equal(isValidHandoffId(id), false, String(id));
    }
  });

  test("createHandoffId prefers a UUID, falls back to 48 hex digits, and fails without a secure source", () => {
    assert.equal(createHandoffId({ randomUUID: () => "uuid-from-browser-0000000000000000000" }), "uuid-from-browser-0000000000000000000");
    const hex = createHandoffId({ getRandomValues: (bytes) => bytes.fill(0xab) });
    assert.equal(hex, "ab".repeat(24));
    assert.ok(isValidHandoffId(hex) && isValidHandoffId(createHandoffId()));
    assert.throws(() => createHandoffId({}), { message: "当前浏览器不能生成安全的传输标识" });
    assert.throws(() => createHandoffId(null), { message: "当前浏览器不能生成安全的传输标识" });
  });

  test("messages carry the protocol, type and identifier over the payload", () => {
    const message = createHandoffMessage("progress", ID, { loaded: 5, protocol: "other", type: "x", handoffId: "y" });
    assert.deepEqual(message, { loaded: 5, protocol: HANDOFF_PROTOCOL, type: "progress", handoffId: ID });
    assert.throws(() => createHandoffMessage("hello", ID), { message: "未知的本地页面消息类型" });
    assert.throws(() => createHandoffMessage("ready", "short"), { message: "传输标识无效" });
  });

  test("parseHandoffMessage accepts only well-formed messages for the expected identifier and type", () => {
    const offer = createHandoffMessage("offer", ID, { fileId: ID });
    assert.equal(parseHandoffMessage(offer), offer);
    assert.equal(parseHandoffMessage(offer, { handoffId: ID, type: "offer" }), offer);
    const refused = [
      [offer, { handoffId: "handoff-fedcba9876543210" }],
      [offer, { type: "start-batch" }],
      [{ ...offer, protocol: SERIES_PROTOCOL }, {}],
      [{ ...offer, type: "request" }, {}],
      [{ ...offer, handoffId: "bad id" }, {}],
      [null, {}],
      ["offer", {}],
      [[offer], {}],
    ];
    for (const [value, expected] of refused) assert.equal(parseHandoffMessage(value, expected), null, JSON.stringify([value, expected]));
  });

  test("hasHandoffCapability", () => {
    const ready = { capabilities: [HANDOFF_CAPABILITIES.FILE_BLOB] };
    assert.ok(hasHandoffCapability(ready, "file-blob/v1"));
    assert.equal(hasHandoffCapability(ready, "upload-progress/v1"), false);
    assert.equal(hasHandoffCapability({ capabilities: "file-blob/v1" }, "file-blob/v1"), false);
    assert.equal(hasHandoffCapability(null, "file-blob/v1"), false);
  });
});

describe("origins and the local page URL", () => {
  test("isTrustedPublicOrigin", () => {
    const trusted = [PUBLIC, "https://quillpost.example:8443", "http://127.0.0.1:5173", "http://localhost:3000", "http://localhost"];
    for (const origin of trusted) assert.ok(isTrustedPublicOrigin(origin), origin);
    const untrusted = [
      "https://quillpost.example/",
      "https://quillpost.example/app",
      "https://QUILLPOST.example",
      "http://quillpost.example",
      "https://evil.quillpost.example",
      "https://quillpost.example.evil.test",
      "https://user@quillpost.example",
      "http://192.168.1.10:8080",
      "http://127.0.0.2:8080",
      "https://127.0.0.1",
      "null",
      "",
      undefined,
    ];
    for (const origin of untrusted) assert.equal(isTrustedPublicOrigin(origin), false, String(origin));
  });

  test("buildLocalHandoffUrl adds the hand-off parameters to the local page link", () => {
    const url = new URL(buildLocalHandoffUrl(`${LOCAL}/?ticket=${TICKET}`, ID, PUBLIC));
    assert.equal(url.origin, LOCAL);
    assert.deepEqual(Object.fromEntries(url.searchParams), { ticket: TICKET, handoff: ID, parentOrigin: PUBLIC });
    const refused = [
      [`${LOCAL}/?ticket=${TICKET}`, "bad", PUBLIC, "传输标识无效"],
      [`${LOCAL}/?ticket=${TICKET}`, ID, "https://evil.test", "个人书库页面来源不受信任"],
      [`https://192.168.1.20/?ticket=${TICKET}`, ID, PUBLIC, "Kobo 本地页面必须使用局域网 HTTP 地址"],
      ["not a url", ID, PUBLIC, "Kobo 本地页面必须使用局域网 HTTP 地址"],
    ];
    for (const [link, id, origin, message] of refused) assert.throws(() => buildLocalHandoffUrl(link, id, origin), { message }, link);
  });
});

test("series reply codes are filtered per operation and shown with the parent's texts", () => {
  const cases = [
    ["RECEIVER_OFFLINE", "status", "RECEIVER_OFFLINE"],
    ["RECEIVER_FILE_EXISTS", "upload", "RECEIVER_FILE_EXISTS"],
    ["RECEIVER_FILE_EXISTS", "complete", "LOCAL_SERIES_FAILED"],
    ["RECEIVER_PUBLICATION_CONFLICT", "complete", "RECEIVER_PUBLICATION_CONFLICT"],
    ["RECEIVER_PUBLICATION_CONFLICT", "upload", "LOCAL_SERIES_FAILED"],
    ["lower_case", "status", "LOCAL_SERIES_FAILED"],
    ["A", "status", "LOCAL_SERIES_FAILED"],
    ["A".repeat(72), "status", "LOCAL_SERIES_FAILED"],
    ["A".repeat(71), "status", "A".repeat(71)],
    ["1ABC", "status", "LOCAL_SERIES_FAILED"],
    [undefined, "upload", "LOCAL_SERIES_FAILED"],
  ];
  for (const [code, operation, expected] of cases) assert.equal(seriesReplyCode(code, operation), expected, `${code} ${operation}`);
  assert.equal(seriesReplyMessage("RECEIVER_FILE_EXISTS"), "Kobo 已有同名文件，本次上传已被拒绝，未覆盖；转换结果仍保留。请跳过此书，或处理同名文件后再重试。");
  assert.equal(seriesReplyMessage("RECEIVER_PUBLICATION_CONFLICT"), "文件已上传暂存，但 Kobo 存在同名文件，尚未确认写入书库；文件仍保留，请核对后处理，不会自动重复上传。");
  assert.equal(seriesReplyMessage("SERIES_FILE"), "Kobo 本地页面操作未完成（${code}）；文件仍保留，请核对设备或连接。".replace("${code}", "SERIES_FILE"));
});

// A transport double whose operations the test settles by hand.
function manualTransport() {
  const calls = [];
  const pending = [];
  const call = (name, args) =>
    new Promise((resolve, reject) => {
      calls.push({ name, args });
      pending.push({ name, args, resolve, reject });
    });
  return {
    calls,
    pending,
    status: () => call("status", []),
    upload: (...args) => call("upload", args),
    complete: (...args) => call("complete", args),
  };
}

const SNAPSHOT = Object.freeze({ deviceId: "dev-1", maxBytes: 100, acceptedExtensions: Object.freeze([".epub"]), sessionKey: `${LOCAL}|${TICKET}` });

describe("series bridge (local side)", () => {
  function setUp(transport = manualTransport()) {
    const clock = new FakeClock();
    const parent = new FakeWindow(PUBLIC, clock);
    const local = new FakeWindow(LOCAL, clock);
    const opener = local.handleOf(parent);
    const received = parent.record();
    const statuses = [];
    const bridge = installSeriesHandoffBridge({ window: local, opener, parentOrigin: PUBLIC, handoffId: ID, transport, onStatus: (t) => statuses.push(t) });
    const toLocal = parent.handleOf(local);
    const send = (fields) => toLocal.postMessage({ protocol: SERIES_PROTOCOL, handoffId: ID, type: "request", ...fields }, LOCAL);
    const results = () => received.map((e) => e.data).filter((m) => m.type === "result");
    return { clock, parent, local, received, statuses, bridge, transport, send, results };
  }

  async function withSnapshot(env) {
    env.send({ requestId: "req-status-000000001", operation: "status" });
    await settle();
    env.transport.pending.shift().resolve(SNAPSHOT);
    await settle();
  }

  test("announces itself until a request is taken, then answers status", async () => {
    const env = setUp();
    await settle();
    env.clock.advance(2000);
    await settle();
    const ready = env.received.filter((e) => e.data.type === "ready");
    assert.equal(ready.length, 3);
    assert.deepEqual(ready[0].data, { protocol: SERIES_PROTOCOL, handoffId: ID, type: "ready" });
    await withSnapshot(env);
    env.clock.advance(5000);
    await settle();
    assert.equal(env.received.filter((e) => e.data.type === "ready").length, 3);
    assert.deepEqual(env.results(), [
      {
        protocol: SERIES_PROTOCOL,
        handoffId: ID,
        type: "result",
        requestId: "req-status-000000001",
        ok: true,
        value: { deviceId: "dev-1", maxBytes: 100, acceptedExtensions: [".epub"] },
      },
    ]);
    assert.deepEqual(env.statuses, ["正在确认 Kobo 状态…", "等待原网页的下一步；全部完成后在 Kobo 结束无线传输。"]);
  });

  test("ignores requests from other windows, origins, protocols and identifiers", async () => {
    const env = setUp();
    const stranger = new FakeWindow(PUBLIC, env.clock);
    const request = { protocol: SERIES_PROTOCOL, handoffId: ID, type: "request", requestId: "req-000000000000001", operation: "status" };
    stranger.handleOf(env.local).postMessage(request, LOCAL);
    const deliver = (event) => env.local.listeners.forEach((listener) => listener(event));
    const opener = env.local.handleOf(env.parent);
    deliver({ data: request, origin: "https://evil.test", source: opener });
    const variants = [
      { protocol: HANDOFF_PROTOCOL },
      { handoffId: "handoff-fedcba9876543210" },
      { type: "ready" },
      { requestId: "short" },
      { operation: "delete" },
    ];
    for (const variant of variants) deliver({ data: { ...request, ...variant }, origin: PUBLIC, source: opener });
    await settle();
    assert.equal(env.transport.calls.length, 0);
    assert.equal(env.results().length, 0);
  });

  test("a repeated request is dropped and a concurrent one refused without a code", async () => {
    const env = setUp();
    await withSnapshot(env);
    const book = new File(["abc"], "a.epub");
    const upload = { requestId: "req-upload-00000001", operation: "upload", batchId: BATCH, deviceId: "dev-1", file: book };
    env.send(upload);
    await settle();
    env.send({ ...upload, requestId: "req-upload-00000002" });
    env.send(upload);
    env.send({ requestId: "req-status-000000001", operation: "status" });
    await settle();
    assert.deepEqual(env.results().slice(1).map((m) => [m.requestId, m.ok, "errorCode" in m]), [["req-upload-00000002", false, false]]);

    const [started] = env.transport.pending.splice(0);
    assert.equal(started.args[0], book);
    assert.equal(started.args[2], BATCH);
    started.args[3]({ phase: "sending", loaded: 1, total: 3 });
    started.resolve({ stored: true, sha256: "ff" });
    await settle();
    const progress = env.received.map((e) => e.data).filter((m) => m.type === "progress");
    assert.deepEqual(progress.map((m) => [m.requestId, m.progress.loaded]), [["req-upload-00000001", 1]]);
    assert.deepEqual(env.results().at(-1).value, { stored: true });
    assert.deepEqual(env.statuses.slice(-2), ["正在接收一本书…", "等待原网页的下一步；全部完成后在 Kobo 结束无线传输。"]);

    env.send(upload);
    await settle();
    assert.equal(env.transport.calls.filter((c) => c.name === "upload").length, 1, "the copy never uploads again");
    env.send({ ...upload, requestId: "req-upload-00000002" });
    await settle();
    assert.equal(env.transport.calls.filter((c) => c.name === "upload").length, 2, "a refused request is not remembered");
  });

  test("uploads and completions need the confirmed device, a batch and a proper file", async () => {
    const env = setUp();
    const book = new File(["abc"], "a.epub");
    const base = { operation: "upload", batchId: BATCH, deviceId: "dev-1", file: book };
    env.send({ ...base, requestId: "req-before-status01" });
    await settle();
    await withSnapshot(env);
    const cases = [
      [{ deviceId: "dev-2" }, "SERIES_REQUEST"],
      [{ batchId: "short" }, "SERIES_REQUEST"],
      [{ batchId: "b".repeat(81) }, "SERIES_REQUEST"],
      [{ file: new File([], "empty.epub") }, "SERIES_FILE"],
      [{ file: new File(["x".repeat(101)], "big.epub") }, "SERIES_FILE"],
      [{ file: { name: "fake.epub", size: 3 } }, "SERIES_FILE"],
      [{ file: new Blob(["abc"]) }, "SERIES_FILE"],
      [{ operation: "complete", deviceId: "dev-2" }, "SERIES_REQUEST"],
    ];
    cases.forEach(([change], index) => env.send({ ...base, ...change, requestId: `req-case-${String(index).padStart(10, "0")}` }));
    await settle(20);
    assert.equal(env.transport.calls.filter((c) => c.name !== "status").length, 0);
    const codes = env.results().filter((m) => !m.ok).map((m) => m.errorCode);
    assert.deepEqual(codes, ["SERIES_REQUEST", ...cases.map(([, code]) => code)]);
    assert.equal(env.statuses.at(-1), "操作未完成，请回原网页查看保留的文件和错误提示。");
  });

  test("completion returns the receipt's fields; failure codes pass only for their operation", async () => {
    const env = setUp();
    await withSnapshot(env);
    const complete = (requestId) => env.send({ requestId, operation: "complete", batchId: BATCH, deviceId: "dev-1" });
    complete("req-complete-000001");
    await settle();
    env.transport.pending.shift().resolve({ published: true, fileCount: 1, batchId: BATCH, closing: false, closesInMs: 0, importRequired: true });
    await settle();
    assert.deepEqual(env.results().at(-1).value, { published: true, fileCount: 1, batchId: BATCH, closing: false });

    const failures = [
      [{ code: "RECEIVER_PUBLICATION_CONFLICT" }, "RECEIVER_PUBLICATION_CONFLICT"],
      [{ code: "RECEIVER_FILE_EXISTS" }, "LOCAL_SERIES_FAILED"],
      [new Error("raw receiver text"), "LOCAL_SERIES_FAILED"],
    ];
    for (const [index, [error, code]] of failures.entries()) {
      complete(`req-complete-failure${index}`);
      await settle();
      env.transport.pending.shift().reject(error);
      await settle();
      const result = env.results().at(-1);
      assert.deepEqual([result.ok, result.errorCode, "message" in result], [false, code, false]);
    }
  });

  test("refuses to start without an opener, a valid identifier or a trusted parent", () => {
    const local = new FakeWindow(LOCAL);
    const opener = local.handleOf(new FakeWindow(PUBLIC));
    const cases = [
      { opener: null, parentOrigin: PUBLIC, handoffId: ID },
      { opener, parentOrigin: PUBLIC, handoffId: "bad" },
      { opener, parentOrigin: "http://192.168.1.30", handoffId: ID },
    ];
    for (const options of cases) {
      assert.throws(() => installSeriesHandoffBridge({ window: local, transport: manualTransport(), ...options }), {
        code: "SERIES_ORIGIN",
        message: "本地页面来源无效。",
      });
    }
  });
});

describe("series client (parent side)", () => {
  const target = { localUrl: LOCAL, ticket: TICKET, fallbackUrl: `${LOCAL}/?ticket=${TICKET}` };

  // Opens the local page as a fake window; with `bridge`, the local page runs
  // the real bridge over `transport`.
  function setUp({ transport = manualTransport(), bridge = true, options = {} } = {}) {
    const clock = new FakeClock();
    const parent = new FakeWindow(PUBLIC, clock);
    let local = null;
    parent.openWith((url) => {
      local = new FakeWindow(new URL(url).origin, clock);
      local.url = url;
      return local;
    });
    const client = createSeriesHandoffClient({ target, window: parent, ...options });
    if (bridge) {
      const query = new URL(local.url).searchParams;
      installSeriesHandoffBridge({ window: local, opener: local.opener, parentOrigin: query.get("parentOrigin"), handoffId: query.get("handoff"), transport });
    }
    return { clock, parent, local, client, transport };
  }

  test("opens the local page for the series hand-off", () => {
    const env = setUp({ bridge: false });
    const url = new URL(env.parent.opened[0]);
    assert.equal(url.origin, LOCAL);
    assert.deepEqual(Object.fromEntries(url.searchParams), { ticket: TICKET, handoff: env.client.handoffId, parentOrigin: PUBLIC, series: "1" });
    env.client.dispose();
  });

  test("refuses a mismatched target and a blocked window", () => {
    const cases = [
      [{ ...target, localUrl: "http://192.168.1.21:8181" }, "SERIES_TARGET", "本地页面与目标连接不一致。"],
      [{ ...target, ticket: "another-ticket-00" }, "SERIES_TARGET", "本地页面与目标连接不一致。"],
      [{ ...target, fallbackUrl: `https://192.168.1.20/?ticket=${TICKET}` }, "SERIES_TARGET", "本地页面与目标连接不一致。"],
    ];
    for (const [badTarget, code, message] of cases) {
      const parent = new FakeWindow(PUBLIC);
      parent.openWith(() => new FakeWindow(LOCAL));
      assert.throws(() => createSeriesHandoffClient({ target: badTarget, window: parent }), { code, message });
      assert.equal(parent.opened.length, 0);
    }
    const parent = new FakeWindow(PUBLIC);
    parent.openWith(() => null);
    assert.throws(() => createSeriesHandoffClient({ target, window: parent }), { code: "LOCAL_POPUP_BLOCKED", message: "请允许打开 Kobo 本地页面后重试。" });
  });

  test("status, upload with progress and completion through the real bridge", async () => {
    const env = setUp();
    const statusPromise = env.client.status();
    await settle();
    env.transport.pending.shift().resolve({ ...SNAPSHOT, maxBytes: 100 });
    const snapshot = await statusPromise;
    assert.deepEqual({ ...snapshot, acceptedExtensions: [...snapshot.acceptedExtensions] }, {
      deviceId: "dev-1",
      maxBytes: 100,
      acceptedExtensions: [".epub"],
      sessionKey: `${LOCAL}|${TICKET}`,
    });
    assert.ok(Object.isFrozen(snapshot));

    const book = new File(["abc"], "a.epub");
    const progress = [];
    const uploadPromise = env.client.upload(book, snapshot, BATCH, (event) => progress.push(event.loaded));
    await settle();
    const upload = env.transport.pending.shift();
    assert.equal(upload.args[0].name, "a.epub");
    upload.args[3]({ phase: "sending", loaded: 2, total: 3 });
    await settle();
    upload.resolve({ stored: true });
    assert.deepEqual(await uploadPromise, { stored: true });
    assert.deepEqual(progress, [2]);

    const completePromise = env.client.complete(snapshot, BATCH);
    await settle();
    env.transport.pending.shift().reject({ code: "RECEIVER_PUBLICATION_CONFLICT" });
    await assert.rejects(completePromise, { code: "RECEIVER_PUBLICATION_CONFLICT", message: "文件已上传暂存，但 Kobo 存在同名文件，尚未确认写入书库；文件仍保留，请核对后处理，不会自动重复上传。" });
    env.client.dispose();
  });

  test("a status without a device, and requests without a confirmed snapshot, are refused", async () => {
    const env = setUp();
    const statusPromise = env.client.status();
    await settle();
    env.transport.pending.shift().resolve({ ...SNAPSHOT, deviceId: "" });
    await assert.rejects(statusPromise, { code: "RECEIVER_STATUS", message: "设备状态无效。" });
    await assert.rejects(env.client.upload(new File(["a"], "a.epub"), { ...SNAPSHOT }, BATCH), { code: "SERIES_TARGET", message: "连接未确认。" });
    await assert.rejects(env.client.complete(SNAPSHOT, BATCH), { code: "SERIES_TARGET", message: "连接未确认。" });
    env.client.dispose();
  });

  test("a page that never answers is unsupported; a second request while one runs is busy", async () => {
    const env = setUp({ bridge: false });
    const first = env.client.status();
    await assert.rejects(env.client.status(), { code: "SERIES_BUSY", message: "上一个本地请求尚未结束。" });
    env.clock.advance(30000);
    await assert.rejects(first, { code: "SERIES_UNSUPPORTED", message: "本地页面未确认支持整套传书；请更新接收器，或使用普通传书入口。尚未交出文件。" });
    await assert.rejects(env.client.ready, { code: "SERIES_UNSUPPORTED" });
    env.client.dispose();
  });

  test("a request times out after 30 s without a reply; upload progress re-arms the timer", async () => {
    const env = setUp();
    const statusPromise = env.client.status();
    await settle();
    env.transport.pending.shift().resolve(SNAPSHOT);
    const snapshot = await statusPromise;

    const uploadPromise = env.client.upload(new File(["abc"], "a.epub"), snapshot, BATCH);
    await settle();
    const upload = env.transport.pending.shift();
    env.clock.advance(20000);
    upload.args[3]({ phase: "sending", loaded: 1, total: 3 });
    await settle();
    env.clock.advance(20000);
    await settle();
    env.clock.advance(10000);
    await assert.rejects(uploadPromise, { code: "SERIES_TIMEOUT", message: "等待 Kobo 确认超时；文件仍保留，请核对后继续。" });

    // The local page is still busy with that upload: it refuses the next request without a code.
    await assert.rejects(env.client.complete(snapshot, BATCH), { code: "LOCAL_SERIES_FAILED", message: "Kobo 本地页面操作未完成（${code}）；文件仍保留，请核对设备或连接。".replace("${code}", "LOCAL_SERIES_FAILED") });
    env.client.dispose();
  });

  test("the parent keeps waiting while the e-reader takes up to a minute to confirm a book", async () => {
    const env = setUp();
    const statusPromise = env.client.status();
    await settle();
    env.transport.pending.shift().resolve(SNAPSHOT);
    const snapshot = await statusPromise;
    const uploadPromise = env.client.upload(new File(["abc"], "a.epub"), snapshot, BATCH);
    await settle();
    const upload = env.transport.pending.shift();
    upload.args[3]({ phase: "awaiting-kobo", loaded: 3, total: 3 });
    for (let waited = 0; waited < 55000; waited += 5000) {
      env.clock.advance(5000);
      await settle();
    }
    upload.resolve({ stored: true });
    assert.deepEqual(await uploadPromise, { stored: true });
    assert.equal(env.clock.pending > 0, true);
    env.client.dispose();
  });

  test("a closed local page fails the pending and later requests; dispose fails with closed", async () => {
    const env = setUp();
    const pending = env.client.status();
    await settle();
    env.local.closed = true;
    env.clock.advance(500);
    await assert.rejects(pending, { code: "LOCAL_PAGE_CLOSED", message: "Kobo 本地页面已关闭，未确认文件仍保留。" });
    await assert.rejects(env.client.status(), { code: "LOCAL_PAGE_CLOSED", message: "Kobo 本地页面已关闭。" });

    const other = setUp({ bridge: false });
    const waiting = other.client.status();
    other.local.closed = true;
    other.clock.advance(500);
    await assert.rejects(waiting, { code: "LOCAL_PAGE_CLOSED", message: "Kobo 本地页面已关闭。" });

    const third = setUp({ bridge: false });
    const beforeDispose = third.client.status();
    third.client.dispose();
    await assert.rejects(beforeDispose, { code: "SERIES_CLOSED", message: "本地连接已关闭。" });
    await assert.rejects(third.client.status(), { code: "SERIES_CLOSED", message: "本地连接已关闭。" });
    assert.equal(third.clock.pending, 0);
  });

  test("messages from another window or origin do not complete the handshake", async () => {
    const env = setUp({ bridge: false, options: { timeoutMs: 1000 } });
    const impostor = new FakeWindow(LOCAL, env.clock);
    impostor.handleOf(env.parent).postMessage({ protocol: SERIES_PROTOCOL, handoffId: env.client.handoffId, type: "ready" }, PUBLIC);
    const opener = env.local.opener;
    opener.postMessage({ protocol: SERIES_PROTOCOL, handoffId: "handoff-fedcba9876543210", type: "ready" }, PUBLIC);
    opener.postMessage({ protocol: HANDOFF_PROTOCOL, handoffId: env.client.handoffId, type: "ready" }, PUBLIC);
    const deliver = (event) => env.parent.listeners.forEach((listener) => listener(event));
    deliver({ data: { protocol: SERIES_PROTOCOL, handoffId: env.client.handoffId, type: "ready" }, origin: "http://192.168.1.99:8181", source: env.parent.handleOf(env.local) });
    await settle();
    env.clock.advance(1000);
    await assert.rejects(env.client.ready, { code: "SERIES_UNSUPPORTED" });
    env.client.dispose();
  });
});
