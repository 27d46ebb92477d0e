// The stop button's icon while an answer streams in. The input box's own
// spinner is an SVG animation drawn at the display's full frame rate on the
// window's main thread, for as long as the answer takes; this one turns in
// a few steps a second, which reads as busy at a small part of the cost.
import { useEffect, useRef } from "react";

/** Steps of the turning arc per second. */
export const SPINNER_STEPS_PER_SECOND = 8;

export function StopSpinner({ className }: { className?: string }) {
  const arc = useRef<SVGCircleElement>(null);
  useEffect(() => {
    let step = 0;
    const turn = setInterval(() => {
      step = (step + 1) % SPINNER_STEPS_PER_SECOND;
      arc.current?.setAttribute("transform", `rotate(${(step * 360) / SPINNER_STEPS_PER_SECOND} 500 500)`);
    }, 1000 / SPINNER_STEPS_PER_SECOND);
    return () => clearInterval(turn);
  }, []);
  return (
    <svg className={className} color="currentColor" viewBox="0 0 1000 1000" xmlns="http://www.w3.org/2000/svg">
      <title>停止回答</title>
      <rect fill="currentColor" height="250" rx="24" ry="24" width="250" x="375" y="375" />
      <circle cx="500" cy="500" fill="none" r="450" stroke="currentColor" strokeWidth="100" opacity="0.45" />
      <circle ref={arc} cx="500" cy="500" fill="none" r="450" stroke="currentColor" strokeWidth="100" strokeDasharray="600 9999999" />
    </svg>
  );
}
