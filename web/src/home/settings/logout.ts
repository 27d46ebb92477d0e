// The log-out of the personal centre, apart from its dialog, so that each way
// it can end is one outcome the view shows and none is left unhandled.

export interface LogoutPorts {
  logout(): Promise<{ data?: { success?: boolean } | null }>;
  clearLogin(): Promise<void>;
  restart(): Promise<unknown>;
  logError(text: string, error: unknown): void;
}

/**
 * "restarting": the application restarts into the login window (the page ends);
 * "refused": the cloud said no, the local login is cleared all the same;
 * "request-failed": nothing was cleared;
 * "clear-failed": the cloud ended the login, but the keys here could not be
 * removed, so a restart would only bring it back;
 * "restart-failed": the login is cleared, but the application did not restart.
 */
export type LogoutOutcome = "restarting" | "refused" | "request-failed" | "clear-failed" | "restart-failed";

/** The dialog of an outcome that leaves the user in a window that no longer matches the login. */
export const OUTCOME_DIALOGS: Partial<Record<LogoutOutcome, { title: string; content: string }>> = {
  "clear-failed": { title: "退出登录失败", content: "无法清除本机的登录信息，请稍后重试" },
  "restart-failed": { title: "重启失败", content: "已退出当前账号，但应用未能重启，请手动重启 Kestro" },
};

export async function logOut(ports: LogoutPorts): Promise<LogoutOutcome> {
  let success: boolean;
  try {
    const { data } = await ports.logout();
    success = data?.success === true;
  } catch (e) {
    ports.logError("Logout failed:", e);
    return "request-failed";
  }
  let clearFailed = false;
  const cleared = ports.clearLogin().catch((e: unknown) => {
    clearFailed = true;
    ports.logError("Logout failed:", e);
  });
  if (!success) return "refused";
  // The keys must be gone from the file before the restart reads it.
  await cleared;
  if (clearFailed) return "clear-failed";
  try {
    await ports.restart();
    return "restarting";
  } catch (e) {
    ports.logError("Logout failed:", e);
    return "restart-failed";
  }
}
