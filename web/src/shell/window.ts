import { invokePlugin } from "./core";
import { currentLabel } from "./global";

export interface PhysicalSize {
  width: number;
  height: number;
}
export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface Monitor {
  name: string | null;
  size: PhysicalSize;
  position: PhysicalPosition;
  /** The monitor less its panels and docks: what a window may cover. */
  workArea?: { size: PhysicalSize; position: PhysicalPosition };
  scaleFactor: number;
}

/** A window addressed by label; every operation is "plugin:window|<op>" {label}. */
export class ShellWindow {
  constructor(readonly label: string) {}

  private call<T>(op: string, extra: Record<string, unknown> = {}): Promise<T> {
    return invokePlugin<T>("window", op, { label: this.label, ...extra });
  }

  show(): Promise<void> {
    return this.call("show");
  }
  hide(): Promise<void> {
    return this.call("hide");
  }
  close(): Promise<void> {
    return this.call("close");
  }
  setFocus(): Promise<void> {
    return this.call("set_focus");
  }
  minimize(): Promise<void> {
    return this.call("minimize");
  }
  maximize(): Promise<void> {
    return this.call("maximize");
  }
  unmaximize(): Promise<void> {
    return this.call("unmaximize");
  }
  toggleMaximize(): Promise<void> {
    return this.call("toggle_maximize");
  }
  center(): Promise<void> {
    return this.call("center");
  }
  startDragging(): Promise<void> {
    return this.call("start_dragging");
  }
  setAlwaysOnTop(alwaysOnTop: boolean): Promise<void> {
    return this.call("set_always_on_top", { value: alwaysOnTop });
  }
  setSize(width: number, height: number): Promise<void> {
    return this.call("set_size", { value: { Logical: { width, height } } });
  }
  setPosition(x: number, y: number): Promise<void> {
    return this.call("set_position", { value: { Physical: { x, y } } });
  }

  isMaximized(): Promise<boolean> {
    return this.call("is_maximized");
  }
  isMinimized(): Promise<boolean> {
    return this.call("is_minimized");
  }
  isVisible(): Promise<boolean> {
    return this.call("is_visible");
  }
  isFocused(): Promise<boolean> {
    return this.call("is_focused");
  }
  title(): Promise<string> {
    return this.call("title");
  }
  scaleFactor(): Promise<number> {
    return this.call("scale_factor");
  }
  innerSize(): Promise<PhysicalSize> {
    return this.call("inner_size");
  }
  /** Null where the window system tells no position (Wayland). */
  outerPosition(): Promise<PhysicalPosition | null> {
    return this.call("outer_position");
  }
  currentMonitor(): Promise<Monitor | null> {
    return this.call("current_monitor");
  }
}

/** The window that shows this page. */
export function getCurrentWindow(): ShellWindow {
  return new ShellWindow(currentLabel());
}

export function windowByLabel(label: string): ShellWindow {
  return new ShellWindow(label);
}

export function getAllWindowLabels(): Promise<string[]> {
  return invokePlugin<string[]>("window", "get_all_windows");
}
