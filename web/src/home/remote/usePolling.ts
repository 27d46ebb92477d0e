// One repeating timer of a view, stopped at the latest when the view goes away.
// While the window is hidden (a close only hides it, possibly for the rest of
// the day) the ticks ask nobody: a code that nobody can scan would only be
// polled and renewed for nothing. Shown again, the view asks at once.
import { useCallback, useEffect, useRef } from "react";

export function usePolling() {
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const onShown = useRef<(() => void) | null>(null);
  const stop = useCallback(() => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
    if (onShown.current) document.removeEventListener("visibilitychange", onShown.current);
    onShown.current = null;
  }, []);
  const start = useCallback(
    (tick: () => void, ms: number) => {
      stop();
      timer.current = setInterval(() => {
        if (!document.hidden) tick();
      }, ms);
      onShown.current = () => {
        if (!document.hidden) tick();
      };
      document.addEventListener("visibilitychange", onShown.current);
    },
    [stop],
  );
  const running = useCallback(() => timer.current !== null, []);
  useEffect(() => stop, [stop]);
  return { start, stop, running };
}
