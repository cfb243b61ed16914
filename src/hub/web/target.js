// Which device the books go to, and where it is now: added with a code or
// picked from the remembered devices, then looked up at the hub. No DOM;
// `onChange` runs after every change.

import { forgetDevice, loadDevices, rememberDevice, touchDevice } from "./devices.js";

export const TARGET_TEXT = Object.freeze({
  badCode: "请输入 Kobo 上显示的 6 位数字添加码。",
  adding: "正在添加……",
  locating: "正在查找这台 Kobo……",
  online: "在线",
  offline: "不在线",
  unknown: "状态未知",
  offlineHelp:
    "这台 Kobo 现在不在线。请在 Kobo 上打开 NickelMenu，点击“无线传书（测试）· 开始无线传书”，等它连上 Wi-Fi 后再点“重新查找”。",
  forgotten: "这台 Kobo 已被忘记，请在 Kobo 上显示添加码后重新添加。",
  notStored: "本浏览器无法保存设备，下次需要重新输入添加码。",
});

// `api` is hub-api.js's client; `storage` localStorage.
export function createTargets({ api, storage, onChange = () => {} }) {
  // Per device key: { state: "locating" | "online" | "offline" | "failed", location, message }.
  const found = new Map();
  let selectedKey = null;
  let message = "";
  let unstored = null;
  const known = () => {
    const devices = loadDevices(storage);
    return unstored && !devices.some((d) => d.key === unstored.key) ? [unstored, ...devices] : devices;
  };

  const changed = () => onChange();

  async function locate(key) {
    found.set(key, { state: "locating", location: null, message: "" });
    changed();
    try {
      const location = await api.locate(key);
      if (!known().some((d) => d.key === key)) return; // forgotten meanwhile
      touchDevice(storage, key, location.device);
      found.set(key, { state: location.online ? "online" : "offline", location, message: "" });
    } catch (error) {
      if (error.status === 404) {
        // The hub no longer knows this key: keeping it would only fail again.
        forgetDevice(storage, key);
        if (unstored && unstored.key === key) unstored = null;
        found.delete(key);
        if (selectedKey === key) selectedKey = null;
        message = TARGET_TEXT.forgotten;
      } else {
        found.set(key, { state: "failed", location: null, message: error.message });
      }
    }
    changed();
  }

  return {
    get devices() {
      return known().map((device) => ({ ...device, ...(found.get(device.key) ?? { state: "unknown", location: null, message: "" }) }));
    },
    get selected() {
      return this.devices.find((d) => d.key === selectedKey) ?? null;
    },
    get message() {
      return message;
    },
    // Where the books can go now: the device's origin and ticket, or null.
    get target() {
      const device = this.selected;
      if (!device || device.state !== "online") return null;
      return { localUrl: device.location.localUrl, ticket: device.location.ticket, device: device.location.device };
    },
    // Looks up every remembered device; selects `preferred` when it is one of
    // them, else the one used last.
    async start(preferred = null) {
      const devices = loadDevices(storage);
      selectedKey = devices.some((d) => d.key === preferred) ? preferred : (devices[0]?.key ?? null);
      changed();
      await Promise.all(devices.map((d) => locate(d.key)));
    },
    async select(key) {
      if (!known().some((d) => d.key === key)) return;
      selectedKey = key;
      message = "";
      await locate(key);
    },
    async refresh() {
      if (selectedKey) await locate(selectedKey);
    },
    // Redeems a six-digit code; returns whether a device was added.
    async addByCode(input) {
      const code = String(input ?? "").trim();
      if (!/^[0-9]{6}$/.test(code)) {
        message = TARGET_TEXT.badCode;
        changed();
        return false;
      }
      message = TARGET_TEXT.adding;
      changed();
      try {
        const redeemed = await api.redeemCode(code);
        this.adopt(redeemed);
        return true;
      } catch (error) {
        message = error.message;
        changed();
        return false;
      }
    },
    // Keeps a device the hub has just handed over (by code or by link).
    adopt(redeemed) {
      const stored = rememberDevice(storage, redeemed);
      message = stored ? "" : TARGET_TEXT.notStored;
      // Unstored, it is still usable on this page, from memory.
      if (!stored) unstored = { key: redeemed.deviceKey, ...redeemed.device, usedAt: 0 };
      found.set(redeemed.deviceKey, { state: redeemed.online ? "online" : "offline", location: redeemed, message: "" });
      selectedKey = redeemed.deviceKey;
      changed();
    },
    async forget(key) {
      forgetDevice(storage, key);
      if (unstored && unstored.key === key) unstored = null;
      found.delete(key);
      if (selectedKey === key) selectedKey = known()[0]?.key ?? null;
      changed();
      try {
        await api.forget(key);
      } catch {
        // Forgotten here already; the hub drops unused keys on its own.
      }
    },
  };
}
