// "/office": the office page in a frame, the window widened for it while it
// is shown, and the relay of the frame's command calls.
import { useEffect, useRef, type RefObject } from "react";

import { getCurrentWindow, invoke } from "../../shell";
import { EXTERNAL_SESSION_EVENT } from "../chat/AgentChatView";
import { errorText, officeSessionId, readOfficeMessage, widening, type LogicalSize } from "./officeRules";

function useOfficeWidth() {
  useEffect(() => {
    let gone = false;
    let restore: LogicalSize | null = null;
    const w = getCurrentWindow();
    void (async () => {
      try {
        const [inner, scale] = await Promise.all([w.innerSize(), w.scaleFactor()]);
        const plan = widening(inner, scale);
        if (gone || !plan) return;
        restore = plan.before;
        await w.setSize(plan.after.width, plan.after.height);
      } catch {
        // A window that cannot be measured or sized keeps its size.
      }
    })();
    return () => {
      gone = true;
      if (restore) void w.setSize(restore.width, restore.height).catch(() => undefined);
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
