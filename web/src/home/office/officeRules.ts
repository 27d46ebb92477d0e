// The office route's rules: how wide the window must be for the office, and
// what the embedded office frame may ask of this page.

/** The office scene needs this many logical pixels of width. */
export const OFFICE_MIN_WIDTH = 1242;

/**
 * The commands the office frame calls through this page: its status, and
 * whether the office port is the application's own to talk to.
 */
export const RELAYED_COMMANDS: ReadonlySet<string> = new Set(["set_office_status", "get_office_server_state"]);

export interface LogicalSize {
  width: number;
  height: number;
}

export interface PhysicalPoint {
  x: number;
  y: number;
}

/**
 * Where the window stands (physical pixels; null where the window system
 * tells no position, as under Wayland) and what of its monitor it may cover.
 */
export interface WindowRoom {
  position: PhysicalPoint | null;
  workArea: { position: PhysicalPoint; size: { width: number; height: number } } | null;
}

export interface Widening {
  before: LogicalSize;
  after: LogicalSize;
  /** Where the widened window moves so that it stays inside the work area (physical); absent: it stays. */
  moveTo?: PhysicalPoint;
  /**
   * The window's place is unknown and cannot be set: widened in place it may
   * reach past the screen's edge, so it is shown anew at the new width and
   * the window system places it whole.
   */
  remap?: boolean;
}

/**
 * The logical size of a physical inner size; the widened size, or nothing when
 * the window is wide enough. The widening stops at the work area's width, and
 * a window that would then reach past the work area's right edge moves left;
 * one whose place is unknown is shown anew.
 */
export function widening(inner: { width: number; height: number }, scaleFactor: number, room?: WindowRoom): Widening | null {
  const scale = Number.isFinite(scaleFactor) && scaleFactor > 0 ? scaleFactor : 1;
  const before = { width: inner.width / scale, height: inner.height / scale };
  const area = room?.workArea;
  const roomWidth = area && area.size.width > 0 ? area.size.width / scale : Infinity;
  const width = Math.min(OFFICE_MIN_WIDTH, roomWidth);
  if (!(before.width < width)) return null;
  const plan: Widening = { before, after: { width, height: before.height } };
  if (room && !room.position) plan.remap = true;
  else if (room?.position && area) {
    const right = area.position.x + area.size.width;
    const physicalWidth = Math.round(width * scale);
    if (room.position.x + physicalWidth > right) plan.moveTo = { x: Math.max(area.position.x, right - physicalWidth), y: room.position.y };
  }
  return plan;
}

/** The session of the office chat: named by the local date, as the office server names it. */
export function officeSessionId(now: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `office:${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}`;
}

export type OfficeRequest =
  | { kind: "session-refresh" }
  | { kind: "call"; id: unknown; cmd: string; args: Record<string, unknown> }
  | { kind: "refused"; id: unknown; error: string }
  | { kind: "ignored" };

/**
 * What a message posted to this page asks for. Only the office frame, at our
 * own origin, is heard; of its calls only the office command runs.
 */
export function readOfficeMessage(
  event: { source: unknown; origin: string; data: unknown },
  frame: unknown,
  ownOrigin: string,
): OfficeRequest {
  if (frame === null || frame === undefined || event.source !== frame || event.origin !== ownOrigin) return { kind: "ignored" };
  const data = event.data;
  if (typeof data !== "object" || data === null) return { kind: "ignored" };
  const d = data as Record<string, unknown>;
  if (d._officeSessionRefresh) return { kind: "session-refresh" };
  if (!d._officeIpcCall) return { kind: "ignored" };
  const cmd = typeof d.cmd === "string" ? d.cmd : "";
  if (!RELAYED_COMMANDS.has(cmd)) return { kind: "refused", id: d._id, error: `不支持的命令: ${cmd}` };
  const args = typeof d.args === "object" && d.args !== null && !Array.isArray(d.args) ? (d.args as Record<string, unknown>) : {};
  return { kind: "call", id: d._id, cmd, args };
}

export const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : JSON.stringify(e));
