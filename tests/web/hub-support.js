// Loading the hub's page modules under Node, and the fakes their tests share.
import { register } from "node:module";

register("./hub-resolve.js", import.meta.url);

export function hubModule(name) {
  return import(new URL(`../../src/hub/web/${name}`, import.meta.url).href);
}

// A Storage with a switch that makes writes fail, as a full or private one does.
export class FakeStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
    this.failWrites = false;
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    if (this.failWrites) throw new Error("QuotaExceededError");
    this.map.set(key, String(value));
  }
  removeItem(key) {
    this.map.delete(key);
  }
}

export function book(name, size, type = "application/epub+zip") {
  return new File([new Uint8Array(size).fill(65)], name, { type });
}

export const KEY_A = "A".repeat(43);
export const KEY_B = "b".repeat(42) + "_";
