// @vitest-environment jsdom
import { act, createElement, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../../services/log", () => ({ logError: vi.fn(() => Promise.resolve()) }));

import { logError } from "../../services/log";
import { ViewOnError } from "./ViewOnError";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A view that draws an answer whose shape it trusts, as a route does with the
// service's list: a name that is no text throws while drawing.
let answer: { name: unknown } = { name: 1 };
function TrustingView() {
  return createElement("p", { className: "view" }, (answer.name as string).toUpperCase());
}

function page(key: string, visible?: boolean): ReactNode {
  return createElement(
    "div",
    null,
    createElement("nav", null, "navigation"),
    createElement(ViewOnError, { key, name: "/skills", visible }, createElement(TrustingView)),
  );
}

describe("a view whose drawing throws", () => {
  afterEach(() => {
    document.body.innerHTML = "";
  });

  it("is a notice beside a working navigation, is logged, and draws again on retry or on a new path", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const host = document.body.appendChild(document.createElement("div"));
    const root = createRoot(host);
    answer = { name: 1 };
    await act(async () => root.render(page("/skills")));
    expect(host.querySelector("nav")?.textContent).toBe("navigation");
    expect(host.querySelector(".home-view-failed")?.textContent).toContain("页面显示出错");
    expect(vi.mocked(logError).mock.calls[0]?.[0]).toMatch(/^\/skills 显示出错: /);

    // Hidden, a failed view shows nothing.
    await act(async () => root.render(page("/skills", false)));
    expect(host.querySelector(".home-view-failed")).toBeNull();
    await act(async () => root.render(page("/skills", true)));

    answer = { name: "skills" };
    await act(async () => host.querySelector("button")!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(host.querySelector(".view")?.textContent).toBe("SKILLS");

    answer = { name: 2 };
    await act(async () => root.render(page("/office")));
    expect(host.querySelector(".home-view-failed")).not.toBeNull();
    answer = { name: "office" };
    await act(async () => root.render(page("/settings")));
    expect(host.querySelector(".view")?.textContent).toBe("OFFICE");
    act(() => root.unmount());
    quiet.mockRestore();
  });
});
