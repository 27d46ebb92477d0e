import { describe, expect, it } from "vitest";

import { checkFailureText, noteLines, progressView, switchFailureText, updateRecord } from "./updateRules";

describe("the update dialog", () => {
  const progress = [
    { given: 0, percent: 0, text: "正在下载..." },
    { given: 28, percent: 28, text: "正在下载..." },
    { given: 99, percent: 99, text: "正在下载..." },
    { given: 100, percent: 100, text: "下载完成" },
    { given: 4294967295, percent: 100, text: "下载完成" },
    { given: "50", percent: 0, text: "正在下载..." },
    { given: null, percent: 0, text: "正在下载..." },
  ];
  for (const c of progress)
    it(`progress ${JSON.stringify(c.given)}`, () => expect(progressView(c.given)).toEqual({ percent: c.percent, text: c.text }));

  it("shows the record's notes, or the four fixed lines", () => {
    expect(noteLines({ notes: "修复\n提速" })).toEqual(["修复", "提速"]);
    expect(noteLines({ notes: "" })).toHaveLength(4);
    expect(noteLines(undefined)[0]).toBe("更新内容：");
  });

  it("reads only an object as the record", () => {
    expect([null, "x", [1], undefined].map(updateRecord)).toEqual([undefined, undefined, undefined, undefined]);
    expect(updateRecord({ version: "1.2.0" })).toEqual({ version: "1.2.0" });
  });

  it("words the failures", () => {
    expect(checkFailureText("检查更新失败: 连接超时")).toBe("检查更新失败: 连接超时");
    expect(checkFailureText("")).toBe("检查更新失败，请稍后重试");
    expect(switchFailureText("启用自动启动失败: x")).toBe("切换自动启动失败，请稍后重试");
    expect(switchFailureText(new Error("被拒绝"))).toBe("被拒绝");
  });
});
