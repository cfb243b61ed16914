import assert from "node:assert/strict";
import { test } from "node:test";

import { readPageParameters } from "../../web/app.js";
import { isValidSeriesBatchId } from "../../web/handoff.js";
import { isAcceptableOffer, readStartBatch } from "../../web/local-handoff.js";
import { forgetBatch, loadBatch, newBatch, saveBatch } from "../../web/queue.js";
import { FakeStorage } from "./fake-receiver.js";

const ID = "file-0123456789abcdef";

test("page parameters", () => {
  assert.deepEqual(readPageParameters("?ticket=a%2Bb&handoff=h&parentOrigin=https%3A%2F%2Fx.example&series=1"), {
    ticket: "a+b",
    handoffId: "h",
    parentOrigin: "https://x.example",
    series: true,
    mentionsHandoff: true,
  });
  assert.deepEqual(readPageParameters("?series=true"), { ticket: "", handoffId: "", parentOrigin: "", series: false, mentionsHandoff: false });
  assert.equal(readPageParameters("?parentOrigin=").mentionsHandoff, true);
});

test("start-batch: counts, identifier and the file list must agree", () => {
  const files = [
    { name: "A.epub", size: 3 },
    { name: "b.txt", size: 4 },
  ];
  assert.deepEqual(readStartBatch({ fileCount: 2, totalBytes: 7, files, batchId: "batch-0123456789abcdef" }), {
    fileCount: 2,
    totalBytes: 7,
    batchId: "batch-0123456789abcdef",
    files,
  });
  assert.deepEqual(readStartBatch({ fileCount: 3, totalBytes: 9 }).files, []);
  assert.deepEqual(readStartBatch({ fileCount: 3, totalBytes: 9, files: [] }).files, []);
  const refused = [
    { fileCount: 0, totalBytes: 7 },
    { fileCount: 2, totalBytes: 0 },
    { fileCount: 1.5, totalBytes: 7 },
    { fileCount: "2", totalBytes: 7 },
    { fileCount: 2, totalBytes: 2 ** 53 },
    { fileCount: 2, totalBytes: 7, batchId: "short" },
    { fileCount: 2, totalBytes: 7, batchId: "b".repeat(81) },
    { fileCount: 2, totalBytes: 8, files },
    { fileCount: 3, totalBytes: 7, files },
    { fileCount: 2, totalBytes: 7, files: [{ name: "A.epub", size: 3 }, { name: "a.EPUB", size: 4 }] },
    { fileCount: 2, totalBytes: 7, files: [{ name: "", size: 3 }, { name: "b.txt", size: 4 }] },
    { fileCount: 2, totalBytes: 7, files: [{ name: "A.epub", size: 0 }, { name: "b.txt", size: 7 }] },
    { fileCount: 2, totalBytes: 7, files: [null, { name: "b.txt", size: 4 }] },
    { fileCount: 2, totalBytes: 7, files: "A.epub" },
  ];
  for (const message of refused) assert.equal(readStartBatch(message), null, JSON.stringify(message));
});

test("offer: identifier, data length and position in the announced batch", () => {
  const data = new Uint8Array([1, 2, 3]);
  const offer = { fileId: ID, fileName: "b.TXT", size: 3, data, totalFiles: 2, fileIndex: 1 };
  const announced = { files: [{ name: "a.epub", size: 5 }, { name: "B.txt", size: 3 }], expectedFileCount: 2, completed: 1 };
  assert.ok(isAcceptableOffer(offer, announced));
  assert.ok(isAcceptableOffer({ ...offer, data: data.buffer }, announced));
  assert.ok(isAcceptableOffer({ ...offer, data: new File([data], "b.txt") }, announced));
  const legacy = { files: [], expectedFileCount: 0, completed: 0 };
  assert.ok(isAcceptableOffer({ fileId: ID, fileName: "x.epub", size: 3, data }, legacy));
  const refused = [
    [{ ...offer, fileId: "bad" }, announced],
    [{ ...offer, fileName: 7 }, announced],
    [{ ...offer, size: 0, data: new Uint8Array() }, announced],
    [{ ...offer, size: 4 }, announced],
    [{ ...offer, data: "abc" }, announced],
    [{ ...offer, fileName: "c.txt" }, announced],
    [offer, { ...announced, completed: 2, expectedFileCount: 3, files: [...announced.files, { name: "x", size: 1 }] }],
    [offer, { ...announced, completed: 0 }],
    [{ ...offer, fileIndex: 0 }, announced],
    [{ ...offer, totalFiles: 3 }, announced],
    // Without a list, the first offer becomes the list: a second one has no place in it.
    [{ fileId: ID, fileName: "y.epub", size: 3, data }, { files: [{ name: "x.epub", size: 3 }], expectedFileCount: 0, completed: 1 }],
  ];
  for (const [message, context] of refused) assert.equal(isAcceptableOffer(message, context), false, JSON.stringify([message, context]));
});

test("a saved batch is restored only when well-formed, and a refusing storage is harmless", () => {
  const storage = new FakeStorage();
  const batch = { ...newBatch("batch-0123456789abcdef"), completed: 1, receivedBytes: 3, staged: [{ name: "a.epub", size: 3 }], uncertain: ["b.epub"] };
  saveBatch(storage, "tk", batch);
  assert.deepEqual(loadBatch(storage, "tk", isValidSeriesBatchId), batch);
  assert.equal(loadBatch(storage, "other", isValidSeriesBatchId), null, "keyed by the ticket");
  const spoiled = [
    "not json",
    JSON.stringify({ ...batch, id: "short" }),
    JSON.stringify({ ...batch, completed: -1 }),
    JSON.stringify({ ...batch, staged: [{ name: "", size: 3 }] }),
    JSON.stringify({ ...batch, uncertain: [7] }),
  ];
  for (const text of spoiled) {
    storage.setItem("inkrelay.batch.tk", text);
    assert.equal(loadBatch(storage, "tk", isValidSeriesBatchId), null, text);
  }
  const refusing = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("full"); }, removeItem: () => { throw new Error("denied"); } };
  saveBatch(refusing, "tk", batch);
  forgetBatch(refusing, "tk");
  assert.equal(loadBatch(refusing, "tk", isValidSeriesBatchId), null);
});
