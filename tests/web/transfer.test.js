import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  assertPublicationConfirmed,
  calculateTransferRate,
  checkSeriesTarget,
  completionMessage,
  createReceiverStatusQuery,
  createSeriesReceiverTransport,
  fileCheckMessage,
  formatBytes,
  formatRate,
  mergeFileQueue,
  normalizeTargetName,
  requestCompletion,
  sanitizeReceiverStatus,
  uploadWithProgress,
  validateSeriesFile,
} from "../../web/transfer.js";
import { FakeClock, FakeRequest } from "./support.js";

const file = (name, size = 10) => ({ name, size });

function jsonResponse(status, body) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  return { status, ok: status >= 200 && status <= 299, json: async () => JSON.parse(text) };
}

describe("formatting", () => {
  test("formatBytes", () => {
    const cases = [
      [0, "0 B"],
      [1023.4, "1023 B"],
      [1024, "1.0 KiB"],
      [1536, "1.5 KiB"],
      [1024 * 1024 - 1, "1024.0 KiB"],
      [1024 * 1024, "1.0 MiB"],
      [500 * 1024 * 1024, "500.0 MiB"],
      [-1, "未知"],
      [Number.NaN, "未知"],
      [Infinity, "未知"],
      ["12", "未知"],
      [undefined, "未知"],
    ];
    for (const [input, expected] of cases) assert.equal(formatBytes(input), expected, `formatBytes(${input})`);
  });

  test("formatRate and calculateTransferRate", () => {
    assert.equal(formatRate(2048), "2.0 KiB/s");
    for (const input of [0, -5, Number.NaN, Infinity, null]) assert.equal(formatRate(input), "计算中", `formatRate(${input})`);
    assert.equal(calculateTransferRate(1000, 500), 2000);
    for (const [loaded, elapsed] of [[0, 10], [10, 0], [-1, 10], [10, Infinity], [Number.NaN, 1]]) {
      assert.equal(calculateTransferRate(loaded, elapsed), 0, `rate(${loaded}, ${elapsed})`);
    }
  });
});

describe("queue", () => {
  test("names are keyed by NFC and lower case", () => {
    assert.equal(normalizeTargetName("Cafe\u0301.EPUB"), "caf\u00e9.epub");
    assert.equal(normalizeTargetName(undefined), "");
  });

  test("mergeFileQueue keeps the first of names equal as keys", () => {
    const first = file("A.epub");
    const merged = mergeFileQueue([first], [file("a.EPUB"), file("b.txt"), file("B.TXT"), file(""), file("Caf\u00e9.epub"), file("cafe\u0301.epub")]);
    assert.deepEqual(merged.files.map((f) => f.name), ["A.epub", "b.txt", "Caf\u00e9.epub"]);
    assert.deepEqual(merged.rejected.map((f) => f.name), ["a.EPUB", "B.TXT", "", "cafe\u0301.epub"]);
  });
});

describe("receiver status and file checks", () => {
  test("only well-formed status fields are kept", () => {
    assert.deepEqual(sanitizeReceiverStatus({ acceptedExtensions: [".epub", ".cbz"], maxBytes: 100, device: {} }), {
      acceptedExtensions: [".epub", ".cbz"],
      maxBytes: 100,
    });
    const refused = [
      { acceptedExtensions: [".EPUB"] },
      { acceptedExtensions: ["epub"] },
      { acceptedExtensions: ".epub" },
      { acceptedExtensions: Array.from({ length: 33 }, () => ".a") },
      { maxBytes: 0 },
      { maxBytes: 1.5 },
      { maxBytes: 2 ** 53 },
      { maxBytes: "100" },
    ];
    for (const payload of refused) assert.deepEqual(sanitizeReceiverStatus(payload), {}, JSON.stringify(payload));
  });

  test("fileCheckMessage: first failing rule wins", () => {
    const full = { acceptedExtensions: [".epub", ".txt", ".cbz"], maxBytes: 100 };
    const cases = [
      ["book.epub", 100, full, null],
      ["BOOK.TXT", 1, {}, null],
      ["comic.CBZ", 10, { acceptedExtensions: [".epub", ".txt"], maxBytes: 100 }, "当前 Kobo 接收器尚未声明支持 CBZ 漫画，请先更新 Kobo 无线传输插件。"],
      ["comic.cbz", 10, {}, "当前 Kobo 接收器尚未声明支持 CBZ 漫画，请先更新 Kobo 无线传输插件。"],
      ["comic.cbz", 10, { acceptedExtensions: [".cbz"] }, "无法确认 Kobo 的漫画接收上限，请更新插件后重新连接；尚未发送文件。"],
      ["book.pdf", 10, full, "此文件类型不能直接发送到 Kobo，请先在网页完成转换。"],
      ["book.cbz", 10, { maxBytes: 100 }, "当前 Kobo 接收器尚未声明支持 CBZ 漫画，请先更新 Kobo 无线传输插件。"],
      ["book.epub", 101, full, "文件超过 Kobo 单文件接收上限 ${formatBytes(status.maxBytes)}。".replace("${formatBytes(status.maxBytes)}", "100 B")],
    ];
    for (const [name, size, status, expected] of cases) {
      assert.equal(fileCheckMessage(file(name, size), status), expected, `${name} ${size} ${JSON.stringify(status)}`);
    }
  });

  test("the status query is shared while running, kept on success and retried after failure", async () => {
    const replies = [jsonResponse(401, { error: "invalid_ticket" }), jsonResponse(200, { maxBytes: 5, acceptedExtensions: [".epub"] })];
    const calls = [];
    const fetch = async (url, options) => {
      calls.push({ url, options });
      return replies.shift();
    };
    const getStatus = createReceiverStatusQuery({ fetch, origin: "http://192.168.1.5:8181", ticket: "t+k/1" });
    const [a, b] = await Promise.allSettled([getStatus(), getStatus()]);
    assert.equal(a.reason.message, "连接票据无效或已经过期");
    assert.equal(b.reason, a.reason);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].url, "http://192.168.1.5:8181/api/status?ticket=t%2Bk%2F1");
    assert.equal(calls[0].options.cache, "no-store");
    assert.deepEqual(await getStatus(), { maxBytes: 5, acceptedExtensions: [".epub"] });
    await getStatus();
    assert.equal(calls.length, 2);
  });
});

describe("completion", () => {
  test("assertPublicationConfirmed accepts only a matching published receipt", () => {
    const receipt = { published: true, fileCount: 2, batchId: "batch-0123456789ab" };
    assert.equal(assertPublicationConfirmed(receipt, 2, "batch-0123456789ab"), receipt);
    assert.ok(assertPublicationConfirmed({ published: true, fileCount: 2 }, 2, "batch-0123456789ab"));
    assert.ok(assertPublicationConfirmed({ published: true, fileCount: 2, batchId: "other-0123456789ab" }, 2, ""));
    const refused = [
      [{ published: "true", fileCount: 2 }, 2, ""],
      [{ published: true, fileCount: 3 }, 2, ""],
      [{ published: true, fileCount: "2" }, 2, ""],
      [{ published: true, fileCount: 2, batchId: "other-0123456789ab" }, 2, "batch-0123456789ab"],
      [{ published: true, fileCount: 2, batchId: "" }, 2, "batch-0123456789ab"],
      [null, 0, ""],
    ];
    for (const [payload, count, batch] of refused) {
      assert.throws(() => assertPublicationConfirmed(payload, count, batch), { message: "Kobo 没有返回整批发布成功的确认" }, JSON.stringify(payload));
    }
  });

  test("requestCompletion posts the batch and reports the receiver's refusal", async () => {
    let seen;
    const ok = async (url, options) => {
      seen = { url, options };
      return jsonResponse(202, { batchId: "batch-0123456789ab", closing: true, closesInMs: 5000, fileCount: 1, published: true });
    };
    const receipt = await requestCompletion({ fetch: ok, origin: "http://10.0.0.2:8181", ticket: "tk", batchId: "batch-0123456789ab", expectedFileCount: 1 });
    assert.equal(receipt.closesInMs, 5000);
    assert.equal(seen.url, "http://10.0.0.2:8181/api/session/complete?ticket=tk&batch=batch-0123456789ab");
    assert.equal(seen.options.method, "POST");

    const refusals = [
      [jsonResponse(409, { error: "upload_in_progress", message: "busy-text" }), "busy-text"],
      [jsonResponse(500, "not json"), "完成本次传书失败（${response.status}）".replace("${response.status}", "500")],
      [jsonResponse(202, { published: true, fileCount: 2 }), "Kobo 没有返回整批发布成功的确认"],
    ];
    for (const [reply, message] of refusals) {
      await assert.rejects(
        requestCompletion({ fetch: async () => reply, origin: "http://10.0.0.2:8181", ticket: "tk", batchId: "batch-0123456789ab", expectedFileCount: 1 }),
        { message },
      );
    }
  });

  test("completionMessage: keep-receiving text, or the closing delay in whole seconds", () => {
    assert.equal(completionMessage({ closing: false, closesInMs: 0 }, 3), "全部完成：${fileCount} 个文件已安全放入 Kobo。接收器仍保持开启，可回到传书网页重新选书继续发送；全部传完后，在 Kobo 点击“结束无线传输”，恢复 Wi-Fi 策略并更新书库。".replace("${fileCount}", "3"));
    const closing = (delay) => "全部完成：${fileCount} 个文件已安全放入 Kobo。文件接收将在约 ${delay} 秒后结束。请回到 Kobo，打开 NickelMenu 并点击“无线传书（测试）· 完成传书并导入”，恢复本次 Wi-Fi 策略并更新书库。".replace("${fileCount}", "2").replace("${delay}", String(delay));
    for (const [closesInMs, delay] of [[5000, 5], [0, 1], [1001, 2], [undefined, 1], ["9000", 1]]) {
      assert.equal(completionMessage({ closing: true, closesInMs }, 2), closing(delay), `closesInMs ${closesInMs}`);
    }
    assert.equal(completionMessage({ closesInMs: 5000 }, 2), closing(5));
  });
});

describe("uploadWithProgress", () => {
  function start(options = {}) {
    const clock = new FakeClock();
    const request = new FakeRequest();
    const events = [];
    const body = { size: 1000 };
    const promise = uploadWithProgress({
      body,
      url: "http://10.0.0.2:8181/api/upload?ticket=tk&name=a.epub",
      onProgress: (event) => events.push(event),
      createRequest: () => request,
      timers: clock,
      now: () => clock.now,
      ...options,
    });
    return { clock, request, events, body, promise };
  }

  test("streams the body, reports smoothed progress and returns the reply", async () => {
    const { clock, request, events, body, promise } = start();
    assert.equal(request.method, "POST");
    assert.equal(request.headers["Content-Type"], "application/octet-stream");
    assert.equal(request.body, body);
    assert.deepEqual(
      { phase: events[0].phase, loaded: events[0].loaded, total: events[0].total },
      { phase: "sending", loaded: 0, total: 1000 },
    );

    clock.advance(1000);
    request.progress(400, 1000); // 400 B/s
    clock.advance(1000);
    request.progress(600, 1000); // 200 B/s
    clock.advance(1000);
    request.progress(600, 0, false); // no growth: no new sample
    assert.deepEqual(events.slice(1).map((e) => e.bytesPerSecond), [400, 0.6 * 400 + 0.4 * 200, 0.6 * 400 + 0.4 * 200]);
    assert.equal(events[3].total, 1000, "unknown total falls back to the body size");

    clock.advance(500);
    request.bodySent();
    const waiting = events.at(-1);
    assert.deepEqual(
      { phase: waiting.phase, loaded: waiting.loaded, total: waiting.total, rate: waiting.bytesPerSecond },
      { phase: "awaiting-kobo", loaded: 1000, total: 1000, rate: 0 },
    );
    assert.deepEqual(waiting.timing, {
      expectedBytes: 1000,
      observedBytes: 1000,
      requestElapsedMs: 3500,
      uploadMs: 3500,
      responseWaitMs: 0,
      averageUploadBytesPerSecond: 1000 / 3.5,
      peakProgressBytesPerSecond: 400,
      progressEvents: 3,
    });
    request.progress(1000, 1000); // after the body was sent: ignored
    clock.advance(1500);
    request.respond(201, { bytes: 1000, fileName: "a.epub", sha256: "ab", stored: true });
    assert.deepEqual(await promise, { bytes: 1000, fileName: "a.epub", sha256: "ab", stored: true });
    const done = events.at(-1);
    assert.equal(done.phase, "complete");
    assert.equal(done.timing.responseWaitMs, 1500);
    assert.equal(done.timing.averageRequestBytesPerSecond, 200);
    assert.equal(events.length, 6);
    assert.equal(clock.pending, 0, "every watchdog is cancelled");
  });

  test("a body without progress is reported stalled, then aborted", async () => {
    const { clock, request, events, promise } = start();
    clock.advance(5000);
    request.progress(300, 1000);
    clock.advance(14999);
    assert.equal(events.at(-1).phase, "sending");
    clock.advance(1);
    assert.deepEqual(
      { phase: events.at(-1).phase, loaded: events.at(-1).loaded, rate: events.at(-1).bytesPerSecond },
      { phase: "stalled", loaded: 300, rate: 0 },
    );
    clock.advance(44999);
    assert.equal(request.aborted, false);
    clock.advance(1);
    assert.equal(request.aborted, true);
    const error = await promise.catch((e) => e);
    assert.equal(error.message, "连接长时间没有传输进展。Kobo 可能已经休眠或 Wi-Fi 已断开；文件没有被记为完成。");
    assert.equal(error.status, 0);
    assert.equal(error.code, undefined);
    assert.equal(error.timing.observedBytes, 300);
    assert.equal(clock.pending, 0);
  });

  test("a sent body without a reply is aborted by the confirmation watchdog", async () => {
    const { clock, request, promise } = start({ confirmationTimeoutMs: 60000 });
    request.progress(1000, 1000);
    request.bodySent();
    clock.advance(59999);
    assert.equal(request.aborted, false);
    clock.advance(1);
    const error = await promise.catch((e) => e);
    assert.equal(error.message, "文件数据已经发出，但 Kobo 长时间没有确认保存。请保持页面不动，并检查 Kobo 是否休眠或断开 Wi-Fi。");
    assert.equal(error.timing.uploadMs, 0);
    assert.equal(error.timing.responseWaitMs, 60000);
  });

  test("failures carry the receiver's message, the status and only the file_exists code", async () => {
    const cases = [
      [(r) => r.respond(413, { error: "file_too_large", message: "too-large-text" }), { message: "too-large-text", status: 413, code: undefined }],
      [(r) => r.respond(409, { error: "file_exists", message: "exists-text" }), { message: "exists-text", status: 409, code: "file_exists" }],
      [(r) => r.respond(409, { error: "batch_conflict", message: "conflict-text" }), { message: "conflict-text", status: 409, code: undefined }],
      [(r) => r.respond(502, "<html>"), { message: "上传失败（${xhr.status}）".replace("${xhr.status}", "502"), status: 502, code: undefined }],
      [(r) => r.onerror(), { message: "网络连接中断，文件没有完成上传", status: 0, code: undefined }],
      [(r) => r.abort(), { message: "文件上传已取消", status: 0, code: undefined }],
    ];
    for (const [act, expected] of cases) {
      const { clock, request, promise } = start();
      act(request);
      const error = await promise.catch((e) => e);
      assert.deepEqual({ message: error.message, status: error.status, code: error.code }, expected);
      assert.equal(error.timing.expectedBytes, 1000);
      assert.equal(clock.pending, 0);
    }
  });

  test("only the first outcome counts", async () => {
    const { request, promise } = start();
    request.onerror();
    request.respond(201, { bytes: 1000 });
    await assert.rejects(promise, { message: "网络连接中断，文件没有完成上传" });
  });
});

describe("series receiver transport", () => {
  const ticket = "abcdEFGH1234_-xy";
  const batch = "batch-0123456789abcdef";

  function transportWith(replies, target = { localUrl: "http://192.168.1.20:8181", ticket }, upload) {
    const calls = [];
    const fetch = async (url, options) => {
      calls.push({ url, options });
      const reply = replies.shift();
      if (reply instanceof Error) throw reply;
      return reply;
    };
    const state = { target };
    const transport = createSeriesReceiverTransport({ target: () => state.target, fetch, upload });
    return { transport, calls, state };
  }
  const statusReply = (extra = {}) =>
    jsonResponse(200, { device: { id: "dev-1", model: "m", name: "n" }, maxBytes: 1000, acceptedExtensions: [".epub", ".txt"], ...extra });

  test("targets must be plain http to a private address with a ticket", () => {
    const accepted = [
      "http://10.1.2.3:8181",
      "http://127.0.0.1:9",
      "http://192.168.0.1",
      "http://172.16.0.1",
      "http://172.31.255.255",
      "http://169.254.1.1",
      "http://localhost:8181",
      "http://kobo.local",
    ];
    for (const localUrl of accepted) assert.equal(checkSeriesTarget({ localUrl, ticket }).ticket, ticket, localUrl);
    const refused = [
      ["https://192.168.1.2", ticket],
      ["http://8.8.8.8", ticket],
      ["http://172.32.0.1", ticket],
      ["http://192.169.0.1", ticket],
      ["http://user:pw@192.168.1.2", ticket],
      ["http://example.com", ticket],
      ["http://[::1]:8181", ticket],
      ["not a url", ticket],
      ["http://192.168.1.2", ""],
      ["http://192.168.1.2", undefined],
    ];
    for (const [localUrl, t] of refused) {
      assert.throws(() => checkSeriesTarget({ localUrl, ticket: t }), { code: "SERIES_TARGET", message: "缺少有效的 Kobo 局域网连接。" }, localUrl);
    }
  });

  test("status builds a snapshot from the device and asks as a local-network request", async () => {
    const { transport, calls } = transportWith([statusReply({ active: true })]);
    const snapshot = await transport.status();
    assert.deepEqual({ ...snapshot, acceptedExtensions: [...snapshot.acceptedExtensions] }, {
      localUrl: "http://192.168.1.20:8181",
      ticket,
      deviceId: "dev-1",
      sessionKey: `http://192.168.1.20:8181|${ticket}`,
      maxBytes: 1000,
      acceptedExtensions: [".epub", ".txt"],
    });
    assert.ok(Object.isFrozen(snapshot));
    assert.equal(calls[0].url, `http://192.168.1.20:8181/api/status?ticket=${ticket}`);
    assert.equal(calls[0].options.cache, "no-store");
    assert.equal(calls[0].options.targetAddressSpace, "local");
    assert.ok(calls[0].options.signal);

    const loopback = transportWith([statusReply()], { localUrl: "http://127.0.0.1:8181", ticket });
    await loopback.transport.status();
    assert.equal(loopback.calls[0].options.targetAddressSpace, undefined);
  });

  test("status and completion failures map to their codes", async () => {
    const cases = [
      ["status", new TypeError("Failed to fetch"), "RECEIVER_OFFLINE", "未连通 Kobo，可能已休眠或断网；文件仍保留。"],
      ["status", jsonResponse(401, { error: "invalid_ticket" }), "RECEIVER_HTTP", "Kobo 请求失败（${response.status}）；文件仍保留。".replace("${response.status}", "401")],
      ["status", jsonResponse(200, { device: { id: "" } }), "RECEIVER_STATUS", "Kobo 未返回有效的设备状态。"],
      ["status", jsonResponse(200, "garbage"), "RECEIVER_STATUS", "Kobo 未返回有效的设备状态。"],
      ["complete", jsonResponse(409, { error: "file_exists" }), "RECEIVER_PUBLICATION_CONFLICT", "文件已上传暂存，但 Kobo 存在同名文件，尚未确认写入书库；文件仍保留，请核对后处理，不会自动重复上传。"],
      ["complete", jsonResponse(409, { error: "batch_conflict" }), "RECEIVER_HTTP", "Kobo 请求失败（${response.status}）；文件仍保留。".replace("${response.status}", "409")],
      ["complete", new TypeError("network"), "RECEIVER_OFFLINE", "未连通 Kobo，可能已休眠或断网；文件仍保留。"],
    ];
    for (const [operation, reply, code, message] of cases) {
      if (operation === "status") {
        const { transport } = transportWith([reply]);
        await assert.rejects(transport.status(), { code, message }, `${operation} ${code}`);
      } else {
        const { transport } = transportWith([statusReply(), reply]);
        const snapshot = await transport.status();
        await assert.rejects(transport.complete(snapshot, batch), { code, message }, `${operation} ${code}`);
      }
    }
  });

  test("completion posts the batch and returns the receipt", async () => {
    const receipt = { batchId: batch, closing: false, closesInMs: 0, fileCount: 1, published: true };
    const { transport, calls } = transportWith([statusReply(), jsonResponse(202, receipt)]);
    const snapshot = await transport.status();
    assert.deepEqual(await transport.complete(snapshot, batch), receipt);
    assert.equal(calls[1].url, `http://192.168.1.20:8181/api/session/complete?ticket=${ticket}&batch=${batch}`);
    assert.equal(calls[1].options.method, "POST");
    await assert.rejects(transport.complete(snapshot, "short"), { code: "BATCH_ID", message: "批次标识无效。" });
  });

  test("snapshots must come from this transport and the current session", async () => {
    const { transport, state } = transportWith([statusReply()]);
    const snapshot = await transport.status();
    const other = transportWith([statusReply()]);
    const foreign = await other.transport.status();
    const book = new File(["x"], "a.epub");
    await assert.rejects(transport.upload(book, foreign, batch), { code: "RECEIVER_SESSION_CHANGED", message: "目标或会话已变化，请重新连接；尚未重新上传。" });
    await assert.rejects(transport.complete({ ...snapshot }, batch), { code: "RECEIVER_SESSION_CHANGED" });
    state.target = { localUrl: "http://192.168.1.20:8181", ticket: "another-ticket-00" };
    await assert.rejects(transport.complete(snapshot, batch), { code: "RECEIVER_SESSION_CHANGED" });
  });

  test("uploads go through uploadWithProgress; refusals become file-exists or upload-failed", async () => {
    let uploadCall;
    const outcomes = [
      { bytes: 3, fileName: "a b.epub", sha256: "ff", stored: true },
      Object.assign(new Error("exists"), { status: 409, code: "file_exists", timing: { expectedBytes: 3 } }),
      Object.assign(new Error("too large"), { status: 413, timing: { expectedBytes: 3 } }),
      Object.assign(new Error("offline"), { status: 0, timing: { expectedBytes: 3 } }),
    ];
    const upload = async (options) => {
      uploadCall = options;
      const outcome = outcomes.shift();
      if (outcome instanceof Error) throw outcome;
      return outcome;
    };
    const { transport } = transportWith([statusReply()], undefined, upload);
    const snapshot = await transport.status();
    const book = new File(["abc"], "a b.epub");
    const onProgress = () => {};
    assert.equal((await transport.upload(book, snapshot, batch, onProgress)).sha256, "ff");
    assert.equal(uploadCall.body, book);
    assert.equal(uploadCall.onProgress, onProgress);
    assert.equal(uploadCall.url, `http://192.168.1.20:8181/api/upload?ticket=${ticket}&name=a+b.epub&batch=${batch}`);

    await assert.rejects(transport.upload(book, snapshot, batch), { code: "RECEIVER_FILE_EXISTS", message: "Kobo 已有同名文件，本次上传已被拒绝，未覆盖；转换结果仍保留。请跳过此书，或处理同名文件后再重试。", timing: { expectedBytes: 3 } });
    await assert.rejects(transport.upload(book, snapshot, batch), {
      code: "RECEIVER_UPLOAD_FAILED",
      message: "文件上传未确认（HTTP 413）；请先核对，不会自动重复上传。",
      timing: { expectedBytes: 3 },
    });
    await assert.rejects(transport.upload(book, snapshot, batch), { code: "RECEIVER_UPLOAD_FAILED", message: "文件上传未确认；请先核对，不会自动重复上传。" });
    await assert.rejects(transport.upload(new File(["abc"], "a.pdf"), snapshot, batch), { code: "RECEIVER_FILE_UNSUPPORTED" });
    await assert.rejects(transport.upload(book, snapshot, "bad batch id!"), { code: "BATCH_ID" });
    assert.equal(outcomes.length, 0);
  });

  test("validateSeriesFile", () => {
    const snapshot = { maxBytes: 100, acceptedExtensions: [".epub", ".txt"] };
    validateSeriesFile({ name: "Book.EPUB", size: 100 }, snapshot);
    const refused = [
      [{ name: "book.epub", size: 101 }, snapshot],
      [{ name: "book.cbz", size: 1 }, snapshot],
      [{ name: "book.epub", size: 1 }, { maxBytes: 0, acceptedExtensions: [".epub"] }],
      [{ name: "book.epub", size: 1 }, { maxBytes: 1.5, acceptedExtensions: [".epub"] }],
      [{ name: "book.epub", size: 1 }, { maxBytes: 100, acceptedExtensions: [".EPUB"] }],
      [{ name: "book.epub", size: 1 }, { maxBytes: 100, acceptedExtensions: [] }],
      [{ name: "bookepub", size: 1 }, { maxBytes: 100, acceptedExtensions: ["epub"] }],
    ];
    for (const [candidate, snap] of refused) {
      assert.throws(() => validateSeriesFile(candidate, snap), { code: "RECEIVER_FILE_UNSUPPORTED", message: "接收器不支持此文件或单文件上限不足；尚未上传，请检查或更新接收器。" }, JSON.stringify([candidate, snap]));
    }
  });
});

