// The page a device's QR link opens: /pairing/#pair=<token>. The token rides
// in the fragment, which browsers never send to a server; the page drops it
// from the address at once, redeems it, keeps the device and goes on to the
// books page.

import { createHubApi } from "./hub-api.js";
import { rememberDevice } from "./devices.js";
import { savePageState } from "./books.js";

export const PAIRING_TEXT = Object.freeze({
  noToken: "这个链接不完整。请在 Kobo 上重新显示二维码后再扫一次，或在传书页输入添加码。",
  added: (name) => `已添加 ${name}，正在打开传书页……`,
  notStored: "已添加，但本浏览器无法保存设备，下次需要重新扫码或输入添加码。",
});

export function tokenFromFragment(hash) {
  const params = new URLSearchParams(String(hash ?? "").replace(/^#/, ""));
  const token = params.get("pair");
  return token && /^[A-Za-z0-9_-]{16,128}$/.test(token) ? token : null;
}

// Redeems the link's token. Returns { ok, message }; on success the device is
// remembered and chosen for the books page of this tab.
export async function pairWithToken({ token, api, storage, session }) {
  if (!token) return { ok: false, message: PAIRING_TEXT.noToken };
  let redeemed;
  try {
    redeemed = await api.redeemToken(token);
  } catch (error) {
    return { ok: false, message: error.message };
  }
  const stored = rememberDevice(storage, redeemed);
  savePageState(session, { deviceKey: redeemed.deviceKey, results: [] });
  const name = redeemed.device.name || redeemed.device.model || "Kobo";
  return { ok: true, stored, message: stored ? PAIRING_TEXT.added(name) : PAIRING_TEXT.notStored };
}

async function mount(win) {
  const doc = win.document;
  const token = tokenFromFragment(win.location.hash);
  // Out of the address bar, the history and any later copy of the link.
  win.history.replaceState(null, "", win.location.pathname);
  const status = doc.getElementById("pairing-status");
  const link = doc.getElementById("pairing-continue");
  const result = await pairWithToken({ token, api: createHubApi(), storage: win.localStorage, session: win.sessionStorage });
  status.textContent = result.message;
  link.hidden = false;
  if (result.ok && result.stored) win.location.replace("/");
}

if (typeof window !== "undefined" && typeof document !== "undefined") mount(window);
