import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { FakeStorage, book, hubModule, KEY_A } from "./hub-support.js";

const { BookQueue, DOCUMENTED_LIMITS, PAGE_STATE_KEY, limitsText, loadPageState, readLimits, refusalReason, savePageState, summarize } =
  await hubModule("books.js");

describe("the queue of books", () => {
  test("names that clash on the e-reader (case, Unicode form) are queued once", () => {
    const queue = new BookQueue();
    const composed = "Caf\u00e9.epub";
    const decomposed = "cafe\u0301.EPUB";
    assert.equal(queue.add([book(composed, 3), book("b.txt", 4)]), 0);
    assert.equal(queue.add([book(decomposed, 5), book("B.TXT", 1), book("", 1), book("c.cbz", 2)]), 3);
    assert.deepEqual(queue.books.map((b) => b.name), [composed, "b.txt", "c.cbz"]);
    assert.equal(queue.totalBytes, 9);
    queue.remove(queue.books[1].id);
    assert.deepEqual(queue.books.map((b) => b.name), [composed, "c.cbz"]);
    assert.equal(queue.add([book("B.txt", 1)]), 0, "a removed name can be chosen again");
  });

  test("progress and end states are labelled as they really are, and ended books leave on the next choice", () => {
    const queue = new BookQueue();
    queue.add([book("a.epub", 1000), book("b.epub", 1000), book("c.epub", 500), book("d.epub", 10), book("e.epub", 10)]);
    const [a, b, c, d, e] = queue.books.map((x) => x.id);
    queue.progress(a, { phase: "sending", loaded: 250, total: 1000 });
    assert.equal(queue.get(a).label, "发送中 25%");
    queue.progress(a, { phase: "sending", loaded: 100, total: 1000 });
    assert.equal(queue.get(a).loaded, 250, "the count never goes back");
    queue.progress(a, { phase: "awaiting-kobo", loaded: 1000, total: 1000 });
    assert.equal(queue.get(a).label, "等待 Kobo 保存");
    assert.deepEqual(queue.overall([a, b, c]), { loaded: 1000, total: 2500, percent: 40 });
    queue.settle(a, "published");
    queue.settle(b, "refused", "文件超过 Kobo 单文件接收上限 900 B。");
    queue.settle(c, "not-sent");
    assert.deepEqual(queue.overall([a, b, c]), { loaded: 1000, total: 1000, percent: 100 }, "only the books that went count");
    queue.settle(d, "not-published", "Kobo 没有确认整批发布");
    assert.deepEqual(
      queue.books.map((x) => [x.state, x.label]),
      [
        ["published", "已发布到 Kobo"],
        ["refused", "未发送：文件超过 Kobo 单文件接收上限 900 B。"],
        ["not-sent", "未发送"],
        ["not-published", "已暂存，未发布：Kobo 没有确认整批发布"],
        ["waiting", "等待发送"],
      ],
    );
    assert.equal(summarize(queue.books.slice(0, 4)), "已发布 1 本，被拒绝 1 本，未发送 1 本，已暂存未发布 1 本。");
    assert.deepEqual(queue.waiting.map((x) => x.id), [e]);
    queue.dropEnded();
    assert.deepEqual(queue.books.map((x) => x.id), [e]);
  });
});

describe("the receiver's limits", () => {
  test("the documented limits are shown before sending", () => {
    assert.equal(limitsText(DOCUMENTED_LIMITS), "可发送 EPUB、TXT、CBZ（含 KEPUB），单个文件不超过 500.0 MiB。");
  });

  test("reported limits are used when well formed, else the documented ones", () => {
    assert.deepEqual(readLimits({ acceptedExtensions: [".epub"], maxBytes: 100 }), { acceptedExtensions: [".epub"], maxBytes: 100 });
    for (const reported of [{}, null, { acceptedExtensions: ["epub"], maxBytes: -1 }, { acceptedExtensions: [], maxBytes: 1.5 }, { acceptedExtensions: [".EPUB"], maxBytes: "9" }]) {
      assert.deepEqual(readLimits(reported), { acceptedExtensions: [".epub", ".txt", ".cbz"], maxBytes: 524288000 }, JSON.stringify(reported));
    }
  });

  test("each book is checked in the receiver page's words", () => {
    const limits = { acceptedExtensions: [".epub", ".txt", ".cbz"], maxBytes: 1000 };
    const cases = [
      ["novel.kepub.epub", 1000, null],
      ["Notes.TXT", 1, null],
      ["comic.cbz", 999, null],
      ["paper.pdf", 10, "此文件类型不能直接发送到 Kobo，请先在网页完成转换。"],
      ["epub", 10, "此文件类型不能直接发送到 Kobo，请先在网页完成转换。"],
      ["big.epub", 1001, "文件超过 Kobo 单文件接收上限 1000 B。"],
      ["empty.epub", 0, "文件超过 Kobo 单文件接收上限 1000 B。"],
    ];
    for (const [name, size, reason] of cases) assert.equal(refusalReason({ name, size }, limits), reason, name);
  });
});

describe("what a reload keeps", () => {
  test("the chosen device and the last end states survive; files, progress and anything else do not", () => {
    const session = new FakeStorage();
    const queue = new BookQueue();
    queue.add([book("a.epub", 5), book("b.pdf", 3), book("c.epub", 4)]);
    const [a, b] = queue.books.map((x) => x.id);
    queue.settle(a, "published");
    queue.settle(b, "refused", "此文件类型不能直接发送到 Kobo，请先在网页完成转换。");
    queue.progress(queue.books[2].id, { phase: "sending", loaded: 1, total: 4 });
    savePageState(session, { deviceKey: KEY_A, results: queue.books });
    const saved = session.getItem(PAGE_STATE_KEY);
    assert.doesNotMatch(saved, /ticket|localUrl|http/);
    const restored = loadPageState(session);
    assert.equal(restored.deviceKey, KEY_A);
    assert.deepEqual(restored.results, [
      { name: "a.epub", size: 5, state: "published", label: "已发布到 Kobo" },
      { name: "b.pdf", size: 3, state: "refused", label: "未发送：此文件类型不能直接发送到 Kobo，请先在网页完成转换。" },
    ]);
  });

  test("damaged or foreign state reads as nothing", () => {
    for (const text of ["{", "[]", "null", '{"deviceKey":"short","results":{}}', '{"results":[{"name":1,"size":1,"state":"published","label":""}]}']) {
      assert.deepEqual(loadPageState(new FakeStorage({ [PAGE_STATE_KEY]: text })), { deviceKey: null, results: [] }, text);
    }
    const full = new FakeStorage();
    full.failWrites = true;
    savePageState(full, { deviceKey: KEY_A, results: [] });
    assert.deepEqual(loadPageState(full), { deviceKey: null, results: [] });
  });
});
