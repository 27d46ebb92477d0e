import { describe, expect, it } from "vitest";

import { isActive, navEntries, showsChat } from "./navRules";

describe("the navigation", () => {
  const cases = [
    { route: "/ai-chat", path: "/", active: true },
    { route: "/ai-chat", path: "/ai-chat", active: true },
    { route: "/ai-chat", path: "/ai-chat/s-1", active: true },
    { route: "/ai-chat", path: "/skills", active: false },
    { route: "/remote-control", path: "/remote-control/dingtalk", active: true },
    { route: "/remote-control", path: "/", active: false },
    { route: "/skills", path: "/", active: false },
    { route: "/office", path: "/office", active: true },
  ];
  for (const c of cases)
    it(`${c.route} on ${c.path}`, () => expect(isActive(c.route, c.path)).toBe(c.active));

  it("offers the office entry only while the switch is \"1\"", () => {
    const routes = (s: string) => navEntries(s).map((e) => e.route);
    expect(routes("1")).toEqual(["/ai-chat", "/remote-control", "/skills", "/permissions", "/scheduled-tasks", "/office"]);
    for (const s of ["0", "", "true", "2"]) expect(routes(s)).not.toContain("/office");
  });

  it("shows the chat view on the index and the chat paths only", () => {
    expect(["/", "/ai-chat", "/ai-chat/x", "/settings", "/office"].map(showsChat)).toEqual([true, true, true, false, false]);
  });
});
