// "/office": the office page in a frame, the window widened for it while it
// is shown, and the relay of the frame's command calls.
import { useEffect, useRef, type RefObject } from "react";

import { getCurrentWindow, invoke } from "../../shell";
import { EXTERNAL_SESSION_EVENT } from "../chat/AgentChatView";
import { errorText, officeSessionId, readOfficeMessage, widening, type LogicalSize, type PhysicalPoint } from "./officeRules";

function useOfficeWidth() {
  useEffect(() => {
    let gone = false;
    // The size to go back to, and the place when the widening moved the window.
    let restore: { size: LogicalSize; from?: PhysicalPoint; to?: PhysicalPoint } | null = null;
    const w = getCurrentWindow();
    void (async () => {
      try {
        const [inner, scale, position, monitor] = await Promise.all([w.innerSize(), w.scaleFactor(), w.outerPosition(), w.currentMonitor().catch(() => null)]);
        const plan = widening(inner, scale, { position, workArea: monitor?.workArea ?? null });
        if (gone || !plan) return;
        restore = { size: plan.before, from: plan.moveTo, to: plan.moveTo && position ? position : undefined };
        if (plan.remap) {
          // Shown again whatever happened while it was hidden.
          try {
            await w.hide();
            await w.setSize(plan.after.width, plan.after.height);
          } finally {
            await w.show();
            await w.setFocus();
          }
          return;
        }
        if (plan.moveTo) await w.setPosition(plan.moveTo.x, plan.moveTo.y);
        await w.setSize(plan.after.width, plan.after.height);
      } catch {
        // A window that cannot be measured or sized keeps its size.
      }
    })();
    return () => {
      gone = true;
      if (!restore) return;
      const { size, from, to } = restore;
      void (async () => {
        await w.setSize(size.width, size.height);
        // A window the user has moved since stays where they put it.
        if (!from || !to) return;
        const now = await w.outerPosition();
        if (now && now.x === from.x && now.y === from.y) await w.setPosition(to.x, to.y);
      })().catch(() => undefined);
    };
  }, []);
}

function useOfficeRelay(frame: RefObject<HTMLIFrameElement | null>) {
  useEffect(() => {
    const own = window.location.origin;
    const onMessage = (event: MessageEvent) => {
      const target = frame.current?.contentWindow ?? null;
      const request = readOfficeMessage(event, target, own);
      const reply = (body: Record<string, unknown>) => target?.postMessage({ _officeIpcReply: true, ...body }, own);
      switch (request.kind) {
        case "session-refresh":
          window.dispatchEvent(
            new CustomEvent(EXTERNAL_SESSION_EVENT, {
              detail: { sessionId: officeSessionId(new Date()), userId: "office_emperor", channel: "office" },
            }),
          );
          return;
        case "refused":
          reply({ _id: request.id, _error: request.error });
          return;
        case "call":
          invoke(request.cmd, request.args).then(
            (result) => reply({ _id: request.id, _result: result }),
            (e: unknown) => reply({ _id: request.id, _error: errorText(e) }),
          );
          return;
        case "ignored":
          return;
      }
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [frame]);
}

export function OfficeView() {
  const frame = useRef<HTMLIFrameElement | null>(null);
  useOfficeWidth();
  useOfficeRelay(frame);
  return (
    <div className="home-office" id="office-view">
      <iframe ref={frame} id="office-frame" src="/office.html" title="办公室" />
    </div>
  );
}
