// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

import { usePolling } from "./usePolling";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let hidden = false;
Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
const setHidden = (value: boolean) => {
  hidden = value;
  document.dispatchEvent(new Event("visibilitychange"));
};

describe("a view's polling", () => {
  afterEach(() => {
    vi.useRealTimers();
    hidden = false;
  });

  it("asks every period while shown, not at all while hidden, at once when shown again, and never after the view went", async () => {
    vi.useFakeTimers();
    const tick = vi.fn();
    let controls: ReturnType<typeof usePolling> | undefined;
    function View() {
      controls = usePolling();
      return null;
    }
    const root = createRoot(document.body.appendChild(document.createElement("div")));
    await act(async () => root.render(createElement(View)));
    act(() => controls!.start(tick, 2000));

    vi.advanceTimersByTime(4000);
    expect(tick).toHaveBeenCalledTimes(2);
    setHidden(true);
    vi.advanceTimersByTime(60_000);
    expect(tick).toHaveBeenCalledTimes(2);
    setHidden(false);
    expect(tick).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(2000);
    expect(tick).toHaveBeenCalledTimes(4);

    // A new start replaces the old timer and its listener.
    act(() => controls!.start(tick, 2000));
    setHidden(true);
    setHidden(false);
    expect(tick).toHaveBeenCalledTimes(5);

    act(() => root.unmount());
    setHidden(true);
    setHidden(false);
    vi.advanceTimersByTime(10_000);
    expect(tick).toHaveBeenCalledTimes(5);
  });
});
