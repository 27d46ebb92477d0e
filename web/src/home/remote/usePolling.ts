// One repeating timer of a view, stopped at the latest when the view goes away.
import { useCallback, useEffect, useRef } from "react";

export function usePolling() {
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const stop = useCallback(() => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  }, []);
  const start = useCallback(
    (tick: () => void, ms: number) => {
      stop();
      timer.current = setInterval(tick, ms);
    },
    [stop],
  );
  const running = useCallback(() => timer.current !== null, []);
  useEffect(() => stop, [stop]);
  return { start, stop, running };
}
