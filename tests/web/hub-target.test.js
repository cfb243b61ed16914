import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { FakeClock } from "./support.js";
import { FakeStorage, KEY_A, KEY_B, hubModule } from "./hub-support.js";

const { createHubApi } = await hubModule("hub-api.js");
const { DEVICES_KEY, loadDevices, rememberDevice } = await hubModule("devices.js");
const { createTargets } = await hubModule("target.js");
const { pairWithToken, tokenFromFragment } = await hubModule("pairing-page.js");
const { PAGE_STATE_KEY } = await hubModule("books.js");

const DEVICE = { id: "dev-0001", name: "书房的 Kobo", model: "Kobo Clara BW" };
const ONLINE = { device: DEVICE, online: true, localUrl: "http://192.168.1.20:8181", ticket: "abcdEFGH1234_-xy", expiresAt: "2026-01-01T10:00:00Z", lastSeenAt: "2026-01-01T09:00:00Z" };
const OFFLINE = { device: DEVICE, online: false, lastSeenAt: "2026-01-01T09:00:00Z" };

// A fetch that answers from a table of path -> (body) => [status, reply], and records the calls.
function fakeFetch(routes) {
  const calls = [];
  const fetch = async (path, init) => {
    calls.push({ path, init, body: JSON.parse(init.body) });
    const route = routes[path];
    if (!route) throw new TypeError("Failed to fetch");
    const [status, reply] = route(JSON.parse(init.body));
    return { ok: status >= 200 && status < 300, status, json: async () => (typeof reply === "string" ? JSON.parse(reply) : reply) };
  };
  return { fetch, calls };
}

const api = (routes) => {
  const f = fakeFetch(routes);
  return { api: createHubApi({ fetch: f.fetch, timers: new FakeClock() }), calls: f.calls };
};

describe("the hub's browser calls", () => {
  test("a redeemed code gives the key, the device and where it is, from a same-origin JSON POST", async () => {
    const { api: hub, calls } = api({ "/api/pairing/browser/redeem": () => [200, { ...ONLINE, deviceKey: KEY_A }] });
    const redeemed = await hub.redeemCode("123456");
    assert.equal(redeemed.deviceKey, KEY_A);
    assert.deepEqual(redeemed.device, DEVICE);
    assert.equal(redeemed.localUrl, "http://192.168.1.20:8181");
    assert.equal(calls[0].path, "/api/pairing/browser/redeem", "relative: the code never goes anywhere but this site");
    assert.deepEqual(calls[0].body, { code: "123456" });
    assert.equal(calls[0].init.method, "POST");
    assert.equal(calls[0].init.credentials, "same-origin");
    assert.equal(calls[0].init.referrerPolicy, "no-referrer");
  });

  test("refusals show the hub's own message; other failures a fixed one", async () => {
    const cases = [
      [() => [429, { error: "too_many_attempts", message: "尝试次数过多，请在 1 分钟后重试。" }], 429, "尝试次数过多，请在 1 分钟后重试。"],
      [() => [400, { error: "code_invalid", message: "添加码无效或已过期。" }], 400, "添加码无效或已过期。"],
      [() => [503, "{oops"], 503, "服务器暂时无法处理请求（503），请稍后重试。"],
      [() => [200, { ...ONLINE, deviceKey: KEY_A, localUrl: "https://evil.example/" }], 200, "服务器的回复无法识别，请稍后重试。"],
      [() => [200, { ...ONLINE, deviceKey: "short" }], 200, "服务器的回复无法识别，请稍后重试。"],
      [() => [200, { ...ONLINE, deviceKey: KEY_A, localUrl: "http://user:pw@192.168.1.2/" }], 200, "服务器的回复无法识别，请稍后重试。"],
    ];
    for (const [route, status, message] of cases) {
      const { api: hub } = api({ "/api/pairing/browser/redeem": route });
      await assert.rejects(hub.redeemCode("123456"), { status, message });
    }
    const { api: down } = api({});
    await assert.rejects(down.locate(KEY_A), { status: 0, message: "无法连接服务器，请检查网络后重试。" });
  });
});

describe("remembered devices", () => {
  test("a device is kept once, under its newest key, most recent first", () => {
    const storage = new FakeStorage();
    assert.ok(rememberDevice(storage, { deviceKey: KEY_A, device: DEVICE }, 1));
    assert.ok(rememberDevice(storage, { deviceKey: KEY_B, device: { id: "dev-0002", name: "", model: "Kobo Libra 2" } }, 2));
    assert.deepEqual(loadDevices(storage).map((d) => d.id), ["dev-0002", "dev-0001"]);
    const newKey = "C".repeat(43);
    rememberDevice(storage, { deviceKey: newKey, device: DEVICE }, 3);
    assert.deepEqual(loadDevices(storage).map((d) => [d.id, d.key]), [["dev-0001", newKey], ["dev-0002", KEY_B]]);
  });

  test("damaged entries are skipped, not trusted", () => {
    const storage = new FakeStorage({
      [DEVICES_KEY]: JSON.stringify([{ key: "x", id: "a" }, { key: KEY_A, id: "" }, null, { key: KEY_B, id: "ok", name: 5, model: "m" }]),
    });
    assert.deepEqual(loadDevices(storage), [{ key: KEY_B, id: "ok", name: "", model: "m", usedAt: 0 }]);
    assert.deepEqual(loadDevices(new FakeStorage({ [DEVICES_KEY]: "{" })), []);
  });
});

describe("finding the target device", () => {
  test("a second visit finds remembered devices without a code, online or not", async () => {
    const storage = new FakeStorage();
    rememberDevice(storage, { deviceKey: KEY_A, device: DEVICE }, 1);
    rememberDevice(storage, { deviceKey: KEY_B, device: { id: "dev-0002", name: "卧室", model: "Kobo Libra 2" } }, 2);
    const { api: hub, calls } = api({
      "/api/pairing/browser/locate": ({ deviceKey }) => (deviceKey === KEY_A ? [200, { ...ONLINE, device: { ...DEVICE, name: "新名字" } }] : [200, { ...OFFLINE, device: { id: "dev-0002", name: "卧室", model: "Kobo Libra 2" } }]),
    });
    const targets = createTargets({ api: hub, storage });
    await targets.start(KEY_A);
    assert.equal(calls.length, 2);
    assert.deepEqual(targets.devices.map((d) => [d.name, d.state]), [["新名字", "online"], ["卧室", "offline"]]);
    assert.deepEqual(targets.target, { localUrl: "http://192.168.1.20:8181", ticket: "abcdEFGH1234_-xy", device: { ...DEVICE, name: "新名字" } });
    await targets.select(KEY_B);
    assert.equal(targets.target, null, "an offline device takes no books");
    assert.equal(targets.selected.state, "offline");
  });

  test("a key the hub no longer knows is dropped with a message; a failed lookup is kept", async () => {
    const storage = new FakeStorage();
    rememberDevice(storage, { deviceKey: KEY_A, device: DEVICE }, 1);
    rememberDevice(storage, { deviceKey: KEY_B, device: { id: "dev-0002", name: "", model: "" } }, 2);
    const { api: hub } = api({
      "/api/pairing/browser/locate": ({ deviceKey }) =>
        deviceKey === KEY_B ? [404, { error: "device_unknown", message: "没有找到这台设备。" }] : [503, { error: "unavailable", message: "服务暂时不可用。" }],
    });
    const targets = createTargets({ api: hub, storage });
    await targets.start();
    assert.deepEqual(loadDevices(storage).map((d) => d.key), [KEY_A]);
    assert.equal(targets.message, "这台 Kobo 已被忘记，请在 Kobo 上显示添加码后重新添加。");
    assert.deepEqual(targets.devices.map((d) => [d.key, d.state, d.message]), [[KEY_A, "failed", "服务暂时不可用。"]]);
  });

  test("a code is checked before it is sent, redeemed, remembered and chosen; forgetting tells the hub", async () => {
    const storage = new FakeStorage();
    const { api: hub, calls } = api({
      "/api/pairing/browser/redeem": ({ code }) => (code === "654321" ? [200, { ...ONLINE, deviceKey: KEY_A }] : [400, { error: "code_invalid", message: "添加码无效或已过期。" }]),
      "/api/pairing/browser/forget": () => [200, { forgotten: true }],
    });
    const targets = createTargets({ api: hub, storage });
    for (const bad of ["12345", "1234567", "12a456", ""]) {
      assert.equal(await targets.addByCode(bad), false);
      assert.equal(targets.message, "请输入 Kobo 上显示的 6 位数字添加码。");
    }
    assert.equal(calls.length, 0);
    assert.equal(await targets.addByCode("111111"), false);
    assert.equal(targets.message, "添加码无效或已过期。");
    assert.equal(await targets.addByCode(" 654321 "), true);
    assert.equal(targets.selected.key, KEY_A);
    assert.equal(targets.target.ticket, "abcdEFGH1234_-xy");
    assert.deepEqual(loadDevices(storage).map((d) => d.id), ["dev-0001"]);
    await targets.forget(KEY_A);
    assert.deepEqual(loadDevices(storage), []);
    assert.equal(targets.selected, null);
    assert.deepEqual(calls.at(-1).body, { deviceKey: KEY_A });
  });

  test("without storage the added device still serves this page", async () => {
    const storage = new FakeStorage();
    storage.failWrites = true;
    const { api: hub } = api({ "/api/pairing/browser/redeem": () => [200, { ...ONLINE, deviceKey: KEY_A }] });
    const targets = createTargets({ api: hub, storage });
    assert.equal(await targets.addByCode("654321"), true);
    assert.equal(targets.message, "本浏览器无法保存设备，下次需要重新输入添加码。");
    assert.equal(targets.target.localUrl, "http://192.168.1.20:8181");
  });
});

describe("the pairing link", () => {
  test("the token comes from the fragment only", () => {
    const token = "t".repeat(43);
    assert.equal(tokenFromFragment(`#pair=${token}`), token);
    for (const hash of ["", "#", "#pair=", "#pair=short", `#other=${token}`, `#pair=${"t".repeat(42)}!`]) assert.equal(tokenFromFragment(hash), null, hash);
  });

  test("a redeemed link remembers the device and chooses it for the books page", async () => {
    const storage = new FakeStorage();
    const session = new FakeStorage();
    const { api: hub, calls } = api({ "/api/pairing/browser/redeem": () => [200, { ...OFFLINE, deviceKey: KEY_A }] });
    const token = "t".repeat(43);
    assert.deepEqual(await pairWithToken({ token, api: hub, storage, session }), { ok: true, stored: true, message: "已添加 书房的 Kobo，正在打开传书页……" });
    assert.deepEqual(calls[0].body, { pairToken: token });
    assert.equal(loadDevices(storage)[0].key, KEY_A);
    assert.equal(JSON.parse(session.getItem(PAGE_STATE_KEY)).deviceKey, KEY_A);

    const { api: used } = api({ "/api/pairing/browser/redeem": () => [400, { error: "token_invalid", message: "链接已失效。" }] });
    assert.deepEqual(await pairWithToken({ token, api: used, storage: new FakeStorage(), session }), { ok: false, message: "链接已失效。" });
    assert.equal((await pairWithToken({ token: null, api: used, storage, session })).ok, false);
  });
});
