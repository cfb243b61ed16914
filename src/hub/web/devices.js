// The devices this browser has added: each one's key (which lets the hub
// find it again without a code) and how to show it. Kept in localStorage,
// read back defensively: another script or an old version may have written it.

import { isDeviceKey } from "./hub-api.js";

export const DEVICES_KEY = "inkrelay.devices.v1";
const MAX_DEVICES = 20;

function shortText(value, limit = 200) {
  return typeof value === "string" && value.length <= limit ? value : null;
}

function readEntry(entry) {
  if (typeof entry !== "object" || entry === null || !isDeviceKey(entry.key)) return null;
  const id = shortText(entry.id);
  if (!id) return null;
  return {
    key: entry.key,
    id,
    name: shortText(entry.name) ?? "",
    model: shortText(entry.model) ?? "",
    usedAt: Number.isFinite(entry.usedAt) ? entry.usedAt : 0,
  };
}

// Most recently used first.
export function loadDevices(storage) {
  let parsed;
  try {
    parsed = JSON.parse(storage.getItem(DEVICES_KEY) ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const seen = new Set();
  const devices = [];
  for (const item of parsed) {
    const entry = readEntry(item);
    if (!entry || seen.has(entry.id)) continue;
    seen.add(entry.id);
    devices.push(entry);
  }
  return devices.sort((a, b) => b.usedAt - a.usedAt).slice(0, MAX_DEVICES);
}

function save(storage, devices) {
  try {
    storage.setItem(DEVICES_KEY, JSON.stringify(devices.slice(0, MAX_DEVICES)));
    return true;
  } catch {
    return false; // private mode or a full store: the device works for this visit only
  }
}

// Adds or refreshes a device; a new key for a known device replaces the old
// one. Returns whether it was stored.
export function rememberDevice(storage, { deviceKey, device }, now = Date.now()) {
  const entry = readEntry({ key: deviceKey, id: device.id, name: device.name, model: device.model, usedAt: now });
  if (!entry) return false;
  const others = loadDevices(storage).filter((d) => d.id !== entry.id && d.key !== entry.key);
  return save(storage, [entry, ...others]);
}

// Keeps the name and model the hub last reported, and marks the device used.
export function touchDevice(storage, key, device, now = Date.now()) {
  const devices = loadDevices(storage);
  const at = devices.findIndex((d) => d.key === key);
  if (at < 0) return;
  const updated = readEntry({ ...devices[at], name: device.name, model: device.model, usedAt: now });
  if (!updated) return;
  devices.splice(at, 1);
  save(storage, [updated, ...devices]);
}

export function forgetDevice(storage, key) {
  save(storage, loadDevices(storage).filter((d) => d.key !== key));
}

export function findDevice(storage, key) {
  return loadDevices(storage).find((d) => d.key === key) ?? null;
}
