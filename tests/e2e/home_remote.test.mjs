// The remote-control list, its dialogs and the channel routes in the real
// home window against the stand-ins:
//
//   node tests/e2e/home_remote.test.mjs <build folder>
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { fill, noticeShown, press } from "./home_actions.mjs";
import { eventually, runHomeChecks } from "./home_harness.mjs";

const build = path.resolve(process.argv[2] || "build");
const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const CLOUD = "/kestro-agi";
const json = (text) => (text ? JSON.parse(text) : null);

const agentRequests = async (home, method, p) => (await home.zoduz("/requests")).filter((r) => r.method === method && r.path === p);
const cloudCalls = (home, route) => home.standins.cloudRequests(CLOUD + route);
const rowOf = (home, channel) =>
  home.app.run(
    `const r = document.querySelector('.remote-row[data-channel="' + arguments[0] + '"]');
     return r ? { bound: r.dataset.bound === "1", text: r.textContent } : null;`,
    [channel],
  );
const openDialogs = (home) => home.dialogs();

check("opening the list changes nothing for channels without stored credentials", async (home) => {
  for (const k of ["dingtalk_clientId", "dingtalk_clientSecret", "feishu_appId", "feishu_appSecret"]) await home.storeDelete(k);
  await home.storeSet("feishu_appId", "only-the-id");
  const puts = async () =>
    (await home.zoduz("/requests")).filter((r) => r.method === "PUT" && r.path.startsWith("/api/config/channels/")).length;
  const before = { puts: await puts(), binds: (await cloudCalls(home, "/userApi/v1/bindOrUnBindOuterChannel")).length };
  await home.goto("/remote-control");
  await eventually(async () => (await agentRequests(home, "GET", "/api/config/channels/feishu")).length > 0 || null);
  await eventually(async () => ((await rowOf(home, "dingtalk"))?.text.includes("免费配置") ? true : null));
  assert.equal(await puts(), before.puts, "no channel was rewritten");
  assert.equal((await cloudCalls(home, "/userApi/v1/bindOrUnBindOuterChannel")).length, before.binds, "nothing was reported bound");
  assert.equal((await rowOf(home, "feishu")).bound, false);
  const state = await home.zoduz("/state");
  assert.equal(state.channels.dingtalk.enabled, false);
  assert.equal(state.channels.feishu.enabled, false);
});

check("opening the list re-applies a channel whose two credentials are stored, and reports it bound", async (home) => {
  await home.storeSet("dingtalk_clientId", "ding-id");
  await home.storeSet("dingtalk_clientSecret", "ding-secret");
  const binds = (await cloudCalls(home, "/userApi/v1/bindOrUnBindOuterChannel")).length;
  await home.goto("/settings");
  await home.goto("/remote-control");
  await eventually(async () => ((await rowOf(home, "dingtalk"))?.bound ? true : null));
  assert.match((await rowOf(home, "dingtalk")).text, /已绑定：ding-id/);
  const state = await home.zoduz("/state");
  assert.deepEqual(
    { enabled: state.channels.dingtalk.enabled, id: state.channels.dingtalk.client_id, secret: state.channels.dingtalk.client_secret },
    { enabled: true, id: "ding-id", secret: "ding-secret" },
  );
  const reported = await eventually(async () => {
    const list = (await cloudCalls(home, "/userApi/v1/bindOrUnBindOuterChannel")).slice(binds);
    return list.length ? list.map((r) => json(r.body)) : null;
  });
  assert.deepEqual(reported, [{ isBound: true, channel: "dingtalk" }], "only the stored channel, reported bound");
});

check("unbinding DingTalk empties the store keys and the service's credentials; the bind dialog writes them again", async (home) => {
  await home.goto("/remote-control");
  await eventually(async () => ((await rowOf(home, "dingtalk"))?.bound ? true : null));
  await home.clickText("解除绑定", '.remote-row[data-channel="dingtalk"]');
  await eventually(async () => ((await openDialogs(home)).some((t) => t.includes("解除绑定后，将无法通过钉钉远程控制 Kestro。")) ? true : null));
  await home.clickInDialog(".unbind-ok");
  await noticeShown(home, /钉钉已解除绑定/);
  assert.equal(await home.storeGet("dingtalk_clientId"), "");
  assert.equal(await home.storeGet("dingtalk_clientSecret"), "");
  const state = await home.zoduz("/state");
  assert.deepEqual([state.channels.dingtalk.enabled, state.channels.dingtalk.client_id], [false, ""]);
  assert.equal((await rowOf(home, "dingtalk")).bound, false);

  // Bound again through the list's dialog: trimmed values in the store and the service.
  await home.clickText("免费配置", '.remote-row[data-channel="dingtalk"]');
  await home.app.waitForElement('.bind-form[data-channel="dingtalk"]');
  await fill(home, ".bind-form .bind-first", " dlg-id ");
  await fill(home, ".bind-form .bind-second", " dlg-secret ");
  await press(home, ".bind-form .bind-submit");
  await noticeShown(home, /钉钉绑定成功/);
  assert.deepEqual([await home.storeGet("dingtalk_clientId"), await home.storeGet("dingtalk_clientSecret")], ["dlg-id", "dlg-secret"]);
  const again = (await home.zoduz("/state")).channels.dingtalk;
  assert.deepEqual([again.enabled, again.client_id, again.client_secret], [true, "dlg-id", "dlg-secret"]);
  await eventually(async () => ((await rowOf(home, "dingtalk"))?.text.includes("已绑定：dlg-id") ? true : null));
});

const ROUTE_CASES = [
  {
    channel: "dingtalk",
    incomplete: /请填写完整的 Client ID 和 Client Secret/,
    done: /成功更新钉钉配置/,
    section: { channels: { "dingtalk-connector": { enabled: true } } },
    written: (c) => c.channels["dingtalk-connector"],
    fields: ["clientId", "clientSecret"],
    keys: ["dingtalk_clientId", "dingtalk_clientSecret"],
  },
  {
    channel: "feishu",
    incomplete: /请填写完整的 App ID 和 App Secret/,
    done: /成功更新飞书配置/,
    section: { channels: { feishu: { accounts: { default: { enabled: true } } } } },
    written: (c) => c.channels.feishu.accounts.default,
    fields: ["appId", "appSecret"],
    keys: ["feishu_appId", "feishu_appSecret"],
  },
];

check("DingTalk and Feishu routes: a blank field only warns; a submit writes the gateway config and the store", async (home) => {
  const config = path.join(home.world.dirs.home, ".dezavavi", "dezavavi.json");
  fs.mkdirSync(path.dirname(config), { recursive: true });
  for (const c of ROUTE_CASES) {
    const route = `#${c.channel}-route`;
    fs.writeFileSync(config, JSON.stringify({ ...c.section, gateway: { port: 18789 } }));
    await home.goto(`/remote-control/${c.channel}`);
    await home.app.waitForElement(`${route} .credential-submit`);
    await fill(home, `${route} .credential-first`, "  new-id  ");
    await fill(home, `${route} .credential-second`, "   ");
    await press(home, `${route} .credential-submit`);
    await noticeShown(home, c.incomplete);
    assert.equal(c.written(JSON.parse(fs.readFileSync(config, "utf8")))[c.fields[0]], undefined, `${c.channel}: nothing invoked`);

    await fill(home, `${route} .credential-second`, " new-secret ");
    await press(home, `${route} .credential-submit`);
    await noticeShown(home, c.done);
    const written = c.written(JSON.parse(fs.readFileSync(config, "utf8")));
    assert.deepEqual([written[c.fields[0]], written[c.fields[1]], written.enabled], ["new-id", "new-secret", true], c.channel);
    assert.deepEqual([await home.storeGet(c.keys[0]), await home.storeGet(c.keys[1])], ["new-id", "new-secret"], c.channel);
    await home.app.waitForText(`${route} .channel-badge`, /已绑定/);

    // A config file without the section: the command's own error, nothing stored.
    fs.writeFileSync(config, JSON.stringify({ gateway: {} }));
    await fill(home, `${route} .credential-first`, "other-id");
    await press(home, `${route} .credential-submit`);
    await noticeShown(home, /未找到 channels 配置/);
    assert.equal(await home.storeGet(c.keys[0]), "new-id", c.channel);
  }
});

check("service-account dialog: the code is polled until the scan binds the account", async (home) => {
  await home.goto("/remote-control");
  await eventually(async () => ((await rowOf(home, "wechat")) ? true : null));
  assert.equal((await rowOf(home, "wechat")).bound, false);
  await home.clickText("免费配置", '.remote-row[data-channel="wechat"]');
  await home.app.waitForElement('.bind-modal .qr-box[data-status="active"] img.qr-image');
  // The stand-in reports the scan on its third check.
  await home.app.waitForElement('.bind-modal .qr-box[data-status="scanned"]', 20000);
  await eventually(async () => ((await rowOf(home, "wechat"))?.bound ? true : null));
  await home.app.click(".bind-modal .ant-modal-close");
  // Unbound again for the WeChat route's check.
  await home.clickText("解除绑定", '.remote-row[data-channel="wechat"]');
  await eventually(async () => ((await openDialogs(home)).some((t) => t.includes("解除绑定后，将无法通过微信远程控制 Kestro。")) ? true : null));
  await press(home, ".unbind-ok");
  await noticeShown(home, /已解除微信绑定/);
  await eventually(async () => ((await rowOf(home, "wechat"))?.bound === false ? true : null));
});

check("bot QR: five failed attempts show the code expired, a refresh draws it, the login closes the dialog", async (home) => {
  const QR = "/api/agents/default/config/channels/weixin_bot/qr";
  await home.storeDelete("weixin_bot_logged_in");
  await home.zoduz("/script", { method: "GET", path: QR, status: 500, body: { detail: "not ready" }, times: 6 });
  const before = (await agentRequests(home, "GET", QR)).length;
  await home.goto("/remote-control");
  await home.clickText("免费配置", '.remote-row[data-channel="weixin_bot"]');
  // The channel was off: it is switched on before the attempts.
  await eventually(async () => ((await home.zoduz("/state")).channels.weixin_bot.enabled ? true : null));
  await home.app.waitForElement('.bind-modal .qr-box[data-status="expired"]', 30000);
  assert.equal((await agentRequests(home, "GET", QR)).length - before, 5, "five attempts");
  assert.match((await openDialogs(home)).join(), /二维码已过期/);

  // One scripted failure is left: the first refresh fails, the second draws the code.
  await home.app.click(".bind-modal .qr-refresh");
  await home.app.waitForElement('.bind-modal .qr-box[data-status="expired"]');
  await home.app.click(".bind-modal .qr-refresh");
  await home.app.waitForElement('.bind-modal .qr-box[data-status="active"] svg.qr-drawn');

  await home.zoduz("/script", { method: "GET", path: QR, body: { logged_in: true } });
  await eventually(async () => ((await openDialogs(home)).length === 0 ? true : null), 20000);
  assert.equal(await home.storeGet("weixin_bot_logged_in"), true);
  assert.equal((await rowOf(home, "weixin_bot")).bound, true);
  await home.standins.control("POST", "/reset");
});

check("bot QR: closing the dialog stops its polling", async (home) => {
  const QR = "/api/agents/default/config/channels/weixin_bot/qr";
  await home.zoduz("/reset", {});
  await home.storeSet("weixin_bot_logged_in", false);
  await home.goto("/settings");
  await home.goto("/remote-control");
  await home.clickText("免费配置", '.remote-row[data-channel="weixin_bot"]');
  await home.app.waitForElement('.bind-modal .qr-box[data-status="active"]', 30000);
  const polled = (await agentRequests(home, "GET", QR)).length;
  await eventually(async () => ((await agentRequests(home, "GET", QR)).length > polled ? true : null), 15000);
  await home.app.click(".bind-modal .ant-modal-close");
  await eventually(async () => ((await openDialogs(home)).length === 0 ? true : null));
  const closed = (await agentRequests(home, "GET", QR)).length;
  // Longer than two poll periods.
  await new Promise((r) => setTimeout(r, 7000));
  assert.equal((await agentRequests(home, "GET", QR)).length, closed, "no poll after the dialog closed");
});

check("WeChat route: an expired code is replaced, the scan binds, the unbinding starts a new code", async (home) => {
  const GENERATE = "/loginApi/v1/we/chat/mp/qrcode/generate";
  const STATUS = "/loginApi/v1/we/chat/mp/qrcode/status";
  await home.standins.script({ path: CLOUD + STATUS, method: "GET", data: { status: 2 }, times: 1 });
  const generated = (await cloudCalls(home, GENERATE)).length;
  await home.goto("/remote-control/wechat");
  await home.app.waitForText("#wechat-route .channel-badge", /未绑定/);
  await noticeShown(home, /二维码已过期，正在重新获取/);
  await eventually(async () => ((await cloudCalls(home, GENERATE)).length >= generated + 2 ? true : null));
  // The stand-in's third check of the new code reports the scan.
  await noticeShown(home, /微信绑定成功/);
  await home.app.waitForText("#wechat-route .channel-badge", /已绑定/);
  await home.app.waitForText("#wechat-route .wechat-account", /已绑定：138\*\*\*\*0000/);

  await home.app.click(".wechat-unbind");
  await eventually(async () => ((await openDialogs(home)).some((t) => t.includes("解除绑定")) ? true : null));
  const afterBind = (await cloudCalls(home, GENERATE)).length;
  await home.clickInDialog(".unbind-ok");
  await noticeShown(home, /已解除微信绑定/);
  await home.app.waitForText("#wechat-route .channel-badge", /未绑定/);
  assert.equal((await cloudCalls(home, "/userApi/v1/unbindWeChat")).length > 0, true);
  await eventually(async () => ((await cloudCalls(home, GENERATE)).length > afterBind ? true : null));
  await home.app.waitForElement("#wechat-route .qr-image");

  // A hidden window (a close only hides it) checks nothing; shown again, it checks at once.
  const windowOp = (name) => home.app.run(`await window.__KESTRO__.core.invoke("plugin:window|${name}", {}); return null;`);
  await windowOp("hide");
  await eventually(() => home.app.run('return document.visibilityState === "hidden";'));
  const whileHidden = (await cloudCalls(home, STATUS)).length;
  // Longer than two poll periods; one check may have been under way as the window went.
  await new Promise((r) => setTimeout(r, 5000));
  assert.ok((await cloudCalls(home, STATUS)).length <= whileHidden + 1, "no check while the window is hidden");
  const beforeShown = (await cloudCalls(home, STATUS)).length;
  await windowOp("show");
  await eventually(async () => ((await cloudCalls(home, STATUS)).length > beforeShown ? true : null));

  // Leaving the route stops the checks.
  await home.goto("/settings");
  const checksSoFar = (await cloudCalls(home, STATUS)).length;
  await new Promise((r) => setTimeout(r, 5000));
  assert.equal((await cloudCalls(home, STATUS)).length, checksSoFar, "no check after leaving");
});

check("Siri route: the profile's key is shown and a confirmed reset replaces it", async (home) => {
  await home.goto("/remote-control/siri");
  const keyOf = () => home.app.run('return document.querySelector("#siri-route .siri-key-value input, #siri-route input.siri-key-value").value;');
  const first = await eventually(async () => (await keyOf()) || null);
  assert.match(first, /^[0-9a-f]{16}$/);
  await home.app.click("#siri-route .siri-reset");
  await eventually(async () => ((await openDialogs(home)).some((t) => t.includes("确认重置控制密钥")) ? true : null));
  await home.clickInDialog(".siri-reset-ok");
  await noticeShown(home, /控制密钥已刷新/);
  const second = await eventually(async () => {
    const k = await keyOf();
    return k && k !== first ? k : null;
  });
  assert.equal((await cloudCalls(home, "/userApi/v1/refreshAndUpdateSiriSt")).length, 1);
  // The list's bound Siri row opens this route instead of an unbinding.
  await home.goto("/remote-control");
  await eventually(async () => ((await rowOf(home, "siri"))?.bound ? true : null));
  await home.clickText("查看密钥", '.remote-row[data-channel="siri"]');
  await home.app.waitForElement('#home-content[data-path="/remote-control/siri"]');
  assert.equal(await keyOf(), second);
});

// Files and images that the agent hands the user on the push channel: a
// send_file_to_user tool output in the agent's answer to an inbound message.
const toolTurn = (items) => {
  const tool = { object: "content", type: "data", status: "completed", data: { name: "send_file_to_user", output: JSON.stringify(items) } };
  return { pieces: [`data: ${JSON.stringify(tool)}\n\n`, 'data: {"content":"好了"}\n\n', "data: [DONE]\n\n"] };
};
const pushedSince = async (home, before) =>
  (await cloudCalls(home, "/pushApi/v1/send/message")).slice(before).map((r) => JSON.parse(r.body));
async function pushConnected(home) {
  await eventually(async () => ((await home.standins.control("GET", "/push")).connections.some((c) => c.open) ? true : null), 60000);
}

check("an agent's file goes to the object store under the store's signature and out as a link; a link into ~/.ssh and a 4 GiB file are refused", async (home) => {
  await pushConnected(home);
  const downloads = path.join(home.world.dirs.home, "Downloads");
  const ssh = path.join(home.world.dirs.home, ".ssh");
  fs.mkdirSync(downloads, { recursive: true });
  fs.mkdirSync(ssh, { recursive: true });
  fs.writeFileSync(path.join(downloads, "report.csv"), "a,b\n1,2\n");
  fs.writeFileSync(path.join(ssh, "id_link_test"), "secret-key-bytes");
  fs.rmSync(path.join(downloads, "notes.txt"), { force: true });
  fs.symlinkSync(path.join(ssh, "id_link_test"), path.join(downloads, "notes.txt"));
  // 4 GiB without a block on disk: refused from its size, never read.
  const huge = path.join(downloads, "huge.zip");
  fs.writeFileSync(huge, "");
  fs.truncateSync(huge, 4 * 1024 ** 3);
  await home.zoduz("/chat-script", toolTurn([
    { type: "file", source: { url: `file://${path.join(downloads, "notes.txt")}` } },
    { type: "file", source: { url: `file://${huge}` } },
    { type: "file", source: { url: `file://${path.join(downloads, "report.csv")}` } },
  ]));
  const objectsBefore = (await home.standins.control("GET", "/objects")).length;
  const before = (await cloudCalls(home, "/pushApi/v1/send/message")).length;
  await home.standins.control("POST", "/push/message", { content: "把文件发给我", fromWsId: "peer-files" });
  const link = await eventually(async () => (await pushedSince(home, before)).find((m) => m.content?.startsWith("📎")) ?? null, 60000);
  const objects = (await home.standins.control("GET", "/objects")).slice(objectsBefore);
  assert.equal(objects.length, 1, "only the file under Downloads itself is uploaded");
  assert.match(objects[0].key, /^uploads\/u13800000000\/[0-9a-f]+\.csv$/);
  assert.equal(Buffer.from(objects[0].base64, "base64").toString(), "\ufeffa,b\n1,2\n");
  assert.match(link.content, /^📎 report\.csv\nhttp:\/\/127\.0\.0\.1:\d+\/uploads\/u13800000000\/[0-9a-f]+\.csv$/);
  assert.ok(!JSON.stringify(await pushedSince(home, before)).includes("secret-key-bytes"));
  assert.match(home.app.log(), /读取文件失败: .*notes\.txt, error: 拒绝发送文件 .*notes\.txt: .*\.ssh\/id_link_test outside the folders files may be sent from/);
  assert.match(home.app.log(), /读取文件失败: .*huge\.zip, error: 拒绝发送文件 .*huge\.zip: 超过 50 MB/);
});

check("an agent's image is uploaded to the push service as a form and pushed as an image", async (home) => {
  await pushConnected(home);
  const pictures = path.join(home.world.dirs.home, "Pictures");
  fs.mkdirSync(pictures, { recursive: true });
  // A 1x1 PNG.
  const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==", "base64");
  fs.writeFileSync(path.join(pictures, "chart.png"), png);
  await home.zoduz("/chat-script", toolTurn([{ type: "image", source: { url: `file://${path.join(pictures, "chart.png")}` } }]));
  const mediaBefore = (await home.standins.control("GET", "/media")).length;
  const before = (await cloudCalls(home, "/pushApi/v1/send/message")).length;
  await home.standins.control("POST", "/push/message", { content: "把图发给我", fromWsId: "peer-image" });
  const image = await eventually(async () => (await pushedSince(home, before)).find((m) => m.msgType === "image") ?? null, 60000);
  const media = (await home.standins.control("GET", "/media")).slice(mediaBefore);
  assert.equal(media.length, 1);
  assert.deepEqual(
    {
      sourceFrom: media[0].sourceFrom,
      file_name: media[0].file_name,
      content_type: media[0].content_type,
      size: media[0].size,
      sha256: media[0].sha256,
    },
    {
      sourceFrom: "we_chat",
      file_name: "chart.png",
      content_type: "image/png",
      size: png.length,
      sha256: crypto.createHash("sha256").update(png).digest("hex"),
    },
  );
  assert.deepEqual(image, { sourceFrom: "we_chat", msgType: "image", mediaId: media[0].mediaId });
  const uploads = await cloudCalls(home, "/pushApi/v1/media/upload");
  assert.ok(uploads.length > 0 && uploads.every((r) => r.sign_ok), "the form upload's signature is accepted");
});

await runHomeChecks(build, checks, "home-remote");
