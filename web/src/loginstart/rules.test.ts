import { describe, expect, it } from "vitest";

import { checkLogin, initialStart, loginBody, noticesBesideFailure, sendButtonText, stepStart, type StartInput } from "./rules";

// The start view's state after `inputs`, and what each input asked of the view.
const run = (inputs: StartInput[]) => {
  let state = initialStart;
  const effects = [];
  for (const i of inputs) {
    const r = stepStart(state, i);
    state = r.state;
    effects.push(r.effects);
  }
  return { state, effects };
};

describe("the start view follows the start-up", () => {
  const cases: { name: string; inputs: StartInput[]; phase: string; progress: number; effects: object[]; failure?: string | null }[] = [
    {
      name: "10, 45, 20, 100, 100: phases follow the latest event, the hand-over once",
      inputs: [10, 45, 20, 100, 100].map((p) => ({ kind: "progress", progress: p })),
      phase: "starting",
      progress: 100,
      effects: [{ serviceStatus: 3 }, { serviceStatus: 3 }, { serviceStatus: 3 }, { serviceStatus: 4, handOver: true }, { serviceStatus: 4 }],
    },
    { name: "40 is starting", inputs: [{ kind: "progress", progress: 40 }], phase: "starting", progress: 40, effects: [{ serviceStatus: 3 }] },
    { name: "no event yet is loading", inputs: [], phase: "loading", progress: 0, effects: [] },
    {
      name: "a failure line before completion shows the failure",
      inputs: [{ kind: "progress", progress: 10 }, { kind: "log", level: "ERROR", message: "启动 zoduz 失败: 下载失败" }],
      phase: "configuring",
      progress: 10,
      effects: [{ serviceStatus: 3 }, {}],
      failure: "下载失败",
    },
    {
      name: "a failure reported after completion is ignored",
      inputs: [{ kind: "progress", progress: 100 }, { kind: "failure", text: "late" }],
      phase: "starting",
      progress: 100,
      effects: [{ serviceStatus: 4, handOver: true }, {}],
      failure: null,
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      const { state, effects } = run(c.inputs);
      expect([state.phase, state.progress]).toEqual([c.phase, c.progress]);
      expect(effects).toEqual(c.effects);
      if (c.failure !== undefined) expect(state.failure).toBe(c.failure);
    });

  it("shows the latest INFO, WARN or OUT line only", () => {
    const lines: [string, string][] = [["INFO", "a"], ["ERROR", "b"], ["WARN", "c"], ["DEBUG", "d"], ["OUT", "e"], ["ERROR", "f"]];
    const shown = [];
    let state = initialStart;
    for (const [level, message] of lines) {
      state = stepStart(state, { kind: "log", level, message }).state;
      shown.push(state.logLine);
    }
    expect(shown).toEqual(["a", "a", "c", "c", "e", "e"]);
  });
});

describe("the start view keeps the start-up's notices", () => {
  const office = "端口 19000 已被其他程序占用，办公室视图暂不可用";
  const service = "端口 18925 已被其他程序占用";
  const cases: { name: string; inputs: StartInput[]; notices: string[]; beside?: string[] }[] = [
    {
      name: "a notice stays when progress and other lines pass",
      inputs: [
        { kind: "notices", list: [office] },
        { kind: "progress", progress: 58 },
        { kind: "log", level: "INFO", message: "执行健康检查 (1/30)" },
      ],
      notices: [office],
    },
    {
      name: "each notice once, in the order they came, from reports read again",
      inputs: [
        { kind: "notices", list: [office] },
        { kind: "notices", list: [office, service] },
        { kind: "notices", list: [service, office, service] },
      ],
      notices: [office, service],
    },
    {
      name: "a report without notices, or with what no notice is, changes nothing",
      inputs: [{ kind: "notices", list: [office] }, { kind: "notices", list: undefined }, { kind: "notices", list: ["", 7, null, { text: "x" }] }],
      notices: [office],
    },
    {
      name: "a failure keeps them; the card leaves out one that says what the failure says",
      inputs: [
        { kind: "notices", list: [office, "端口 18925 已被其他程序占用，Kestro 服务未能应答"] },
        { kind: "log", level: "ERROR", message: "启动 zoduz 失败: 端口 18925 已被其他程序占用，Kestro 服务未能应答" },
      ],
      notices: [office, "端口 18925 已被其他程序占用，Kestro 服务未能应答"],
      beside: [office],
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      const { state } = run(c.inputs);
      expect(state.notices).toEqual(c.notices);
      if (c.beside) expect(noticesBesideFailure(state)).toEqual(c.beside);
    });

  it("asks for the report after a warning only: the report says which warnings are notices", () => {
    const levels = ["INFO", "WARN", "ERROR", "OUT", "DEBUG"];
    const asked = levels.map((level) => stepStart(initialStart, { kind: "log", level, message: service }).effects.readReport === true);
    expect(asked).toEqual([false, true, false, false, false]);
  });
});

describe("the login form", () => {
  const cases = [
    { mobile: "13800000000", code: "123456", want: null },
    { mobile: "23800000000", code: "123456", want: "请输入正确的手机号" },
    { mobile: "1380000000", code: "123456", want: "请输入正确的手机号" },
    { mobile: "138 0000000", code: "123456", want: "请输入正确的手机号" },
    { mobile: "13800000000", code: "12345", want: "请输入6位验证码" },
    { mobile: "13800000000", code: "1234567", want: "请输入6位验证码" },
  ];
  for (const c of cases)
    it(`${c.mobile} / ${c.code}`, () => {
      const r = checkLogin(c.mobile, c.code);
      expect(r.ok ? null : r.message).toBe(c.want);
    });

  const bodies = [
    { name: "invite given and shown", invite: "K9", shown: true, want: { mobile: "1", verifyCode: "2", inviteCode: "K9" } },
    { name: "invite hidden", invite: "K9", shown: false, want: { mobile: "1", verifyCode: "2" } },
    { name: "invite empty", invite: "", shown: true, want: { mobile: "1", verifyCode: "2" } },
  ];
  for (const b of bodies) it(b.name, () => expect(loginBody("1", "2", b.invite, b.shown)).toEqual(b.want));

  it("the send button counts down", () => {
    expect([59, 1, 0].map(sendButtonText)).toEqual(["59s后重发", "1s后重发", "发送验证码"]);
  });
});
