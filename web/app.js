// The local transfer page: reads its parameters, builds the sender and the
// view, and starts manual mode or one of the hand-offs.

import { apiUrl } from "./transfer.js";
import { createHandoffId, isTrustedPublicOrigin, isValidHandoffId } from "./handoff.js";
import { createReceiverClient, createTransferPage } from "./sender.js";
import { runBatchHandoff, runSeriesHandoff } from "./local-handoff.js";
import { createPageView } from "./view.js";

const LOST_PARENT = "浏览器没有保留个人书库页面连接，请在下方重新选择文件。";

export function readPageParameters(search) {
  const query = new URLSearchParams(search);
  return {
    ticket: query.get("ticket") ?? "",
    handoffId: query.get("handoff") ?? "",
    parentOrigin: query.get("parentOrigin") ?? "",
    series: query.get("series") === "1",
    mentionsHandoff: query.has("handoff") || query.has("parentOrigin"),
  };
}

function sessionStorageOf(win) {
  try {
    return win.sessionStorage ?? null;
  } catch {
    return null;
  }
}

export function mountTransferPage(doc, win) {
  const params = readPageParameters(win.location.search);
  const { ticket } = params;
  const opener = win.opener;
  const origin = win.location.origin;
  const fetchImpl = win.fetch.bind(win);
  const handoffMode =
    ticket !== "" && isValidHandoffId(params.handoffId) && isTrustedPublicOrigin(params.parentOrigin) && Boolean(opener);

  let createId;
  try {
    createHandoffId(win.crypto);
    createId = () => createHandoffId(win.crypto);
  } catch (error) {
    doc.getElementById("local-result").textContent = error.message;
    doc.getElementById("local-send").disabled = true;
    doc.getElementById("local-file").disabled = true;
    return null;
  }

  let view = null;
  const client = createReceiverClient({ fetch: fetchImpl, origin, ticket, timers: win });
  const page = createTransferPage({
    client,
    ticket,
    storage: sessionStorageOf(win),
    createId,
    onChange: () => view?.render(),
  });
  view = createPageView(doc, win, page);
  view.el.updateLink.href = apiUrl(origin, "/receiver-update", ticket);
  view.bind();
  page.restore();
  view.render();

  const handoff = { page, win, opener, handoffId: params.handoffId, parentOrigin: params.parentOrigin };
  if (handoffMode && params.series) {
    runSeriesHandoff({ ...handoff, origin, ticket, fetch: fetchImpl });
  } else if (handoffMode) {
    runBatchHandoff(handoff);
  } else {
    if (params.mentionsHandoff) {
      page.setResult(LOST_PARENT);
      page.changed();
    }
    page.verifyRestored(params.mentionsHandoff ? LOST_PARENT : "");
    view.takePicked();
    if (ticket !== "") page.probeUpdates();
  }
  return page;
}

if (typeof document !== "undefined" && document.getElementById("local-result")) {
  mountTransferPage(document, window);
}
