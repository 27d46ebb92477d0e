// The frameless windows' own controls: the drag region and the three window
// buttons. Our windows have no system frame on Linux either, so the buttons
// show there as on "windows".
import { BorderOutlined, CloseOutlined, MinusOutlined, SwitcherOutlined } from "@ant-design/icons";
import { useEffect, useState, type MouseEvent, type ReactNode } from "react";

import { getCurrentWindow, invoke, os } from "../shell";
import "./windowChrome.css";

const OWN_BUTTON_PLATFORMS = new Set(["windows", "linux"]);

/** Starts a window move from a press on the region itself (not on its controls). */
export function DragRegion({ children, className }: { children: ReactNode; className?: string }) {
  const onMouseDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const target = e.target as HTMLElement;
    if (target.closest("button, input, a, textarea, select, form, [data-no-drag]")) return;
    void getCurrentWindow().startDragging().catch(() => undefined);
  };
  return (
    <div className={className} onMouseDown={onMouseDown} onDragOver={(e) => e.preventDefault()} onDrop={(e) => e.preventDefault()}>
      {children}
    </div>
  );
}

export function WindowButtons({ onClose }: { onClose: () => void }) {
  const [shown, setShown] = useState(false);
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    void os.platform().then((p) => setShown(OWN_BUTTON_PLATFORMS.has(p)), () => setShown(true));
    void getCurrentWindow().isMaximized().then(setMaximized, () => undefined);
  }, []);

  if (!shown) return null;
  // A window command that fails changes nothing: the button goes on showing
  // the state the window reports.
  const toggle = async () => {
    const w = getCurrentWindow();
    try {
      const now = await w.isMaximized();
      if (now) await w.unmaximize();
      else await w.maximize();
      setMaximized(!now);
    } catch {
      setMaximized(await w.isMaximized().catch(() => maximized));
    }
  };
  const minimize = () => void getCurrentWindow().minimize().catch(() => undefined);
  return (
    <div className="kx-window-buttons" data-no-drag>
      <button type="button" aria-label="最小化" id="window-minimize" onClick={minimize}>
        <MinusOutlined />
      </button>
      <button type="button" aria-label={maximized ? "还原" : "最大化"} id="window-maximize" data-maximized={maximized} onClick={() => void toggle()}>
        {maximized ? <SwitcherOutlined /> : <BorderOutlined />}
      </button>
      <button type="button" aria-label="关闭" id="window-close" className="kx-close" onClick={onClose}>
        <CloseOutlined />
      </button>
    </div>
  );
}

// The application ends with this call; a refused one leaves the window as it is.
export const exitApp = () => void invoke("exit_app").catch(() => undefined);
