// The public site's side of the hand-off, as a test drives it: the batch
// protocol by hand over the message helpers, the series protocol through
// createSeriesHandoffClient.
import {
  HANDOFF_MESSAGE_TYPES as T,
  buildLocalHandoffUrl,
  createHandoffId,
  createHandoffMessage,
  createSeriesHandoffClient,
  parseHandoffMessage,
} from "/handoff.js";

// Opens the local page for a batch hand-off and collects what it says.
function openBatch(pageUrl, url, handoffId) {
  const localOrigin = new URL(pageUrl).origin;
  const popup = window.open(url, "_blank");
  const received = [];
  const waiters = [];
  window.addEventListener("message", (event) => {
    if (event.source !== popup || event.origin !== localOrigin) return;
    const message = parseHandoffMessage(event.data, { handoffId });
    if (!message) return;
    received.push(message);
    for (const waiter of [...waiters]) {
      if (waiter.predicate(message)) {
        waiters.splice(waiters.indexOf(waiter), 1);
        waiter.resolve(message);
      }
    }
  });
  const next = (predicate) => {
    const earlier = received.find(predicate);
    if (earlier) return Promise.resolve(earlier);
    return new Promise((resolve) => waiters.push({ predicate, resolve }));
  };
  const post = (type, payload) => popup.postMessage(createHandoffMessage(type, handoffId, payload), localOrigin);
  return { popup, received, next, post };
}

// Books are { name, text }; the first goes over as an ArrayBuffer, the others as files.
async function runBatch(pageUrl, books) {
  const handoffId = createHandoffId();
  const link = openBatch(pageUrl, buildLocalHandoffUrl(pageUrl, handoffId, location.origin), handoffId);
  const ready = await link.next((m) => m.type === T.READY);
  const encoded = books.map((book) => ({ name: book.name, bytes: new TextEncoder().encode(book.text) }));
  const files = encoded.map((book) => ({ name: book.name, size: book.bytes.length }));
  const batchId = createHandoffId();
  link.post(T.START_BATCH, {
    fileCount: files.length,
    totalBytes: files.reduce((sum, file) => sum + file.size, 0),
    batchId,
    files,
  });
  const results = [];
  for (const [index, book] of encoded.entries()) {
    const fileId = createHandoffId();
    const data = index === 0 ? book.bytes.buffer : new File([book.bytes], book.name, { type: "application/epub+zip" });
    link.post(T.OFFER, { fileId, fileName: book.name, size: book.bytes.length, data, totalFiles: files.length, fileIndex: index });
    const result = await link.next((m) => (m.type === T.COMPLETE || m.type === T.ERROR) && m.fileId === fileId);
    results.push(result);
    if (result.type === T.ERROR) break;
  }
  let closing = null;
  if (results.every((m) => m.type === T.COMPLETE)) {
    link.post(T.BATCH_COMPLETE, { fileCount: files.length });
    closing = await link.next((m) => m.type === T.SESSION_CLOSING || (m.type === T.ERROR && !m.fileId));
  }
  return {
    batchId,
    ready,
    results,
    closing,
    progressPhases: [...new Set(link.received.filter((m) => m.type === T.PROGRESS).map((m) => m.phase))],
  };
}

// Announces the books, offers the first `offered` of them and stops there,
// as a page that is then closed or frozen would. Returns what the local page
// answered to each offer.
async function runBatchPartly(pageUrl, books, offered) {
  const handoffId = createHandoffId();
  const link = openBatch(pageUrl, buildLocalHandoffUrl(pageUrl, handoffId, location.origin), handoffId);
  await link.next((m) => m.type === T.READY);
  const encoded = books.map((book) => ({ name: book.name, bytes: new TextEncoder().encode(book.text) }));
  const files = encoded.map((book) => ({ name: book.name, size: book.bytes.length }));
  link.post(T.START_BATCH, {
    fileCount: files.length,
    totalBytes: files.reduce((sum, file) => sum + file.size, 0),
    batchId: createHandoffId(),
    files,
  });
  const results = [];
  for (const [index, book] of encoded.slice(0, offered).entries()) {
    const fileId = createHandoffId();
    link.post(T.OFFER, { fileId, fileName: book.name, size: book.bytes.length, data: book.bytes.buffer, totalFiles: files.length, fileIndex: index });
    const result = await link.next((m) => (m.type === T.COMPLETE || m.type === T.ERROR) && m.fileId === fileId);
    results.push(result.type);
    if (result.type === T.ERROR) break;
  }
  return results;
}

// Opens the local page naming a parent origin the page must not trust.
function openUntrusted(pageUrl, parentOrigin) {
  const url = new URL(pageUrl);
  url.searchParams.set("handoff", createHandoffId());
  url.searchParams.set("parentOrigin", parentOrigin);
  window.open(url.toString(), "_blank");
}

async function runSeries(target, book) {
  const client = createSeriesHandoffClient({ target, window });
  try {
    const snapshot = await client.status();
    const file = new File([book.text], book.name, { type: "application/epub+zip" });
    const phases = [];
    const batchId = createHandoffId();
    const stored = await client.upload(file, snapshot, batchId, (event) => phases.push(event.phase));
    const receipt = await client.complete(snapshot, batchId);
    let again = null;
    try {
      await client.upload(file, snapshot, createHandoffId());
    } catch (error) {
      again = { code: error.code, message: error.message };
    }
    return { snapshot: { ...snapshot }, stored, receipt, phases: [...new Set(phases)], again };
  } finally {
    client.dispose();
  }
}

window.standIn = { runBatch, runBatchPartly, runSeries, openUntrusted };
