// What happens to every cloud reply before its caller sees it.
import { logPrefix } from "./log";

export interface CloudEnvelope<T = unknown> {
  success?: boolean;
  data?: T;
  errCode?: string;
  errMessage?: string;
}

export const FORCE_LOGOUT_DELAY_MS = 3000;

export interface ReplyPorts {
  isLoginCheck: () => Promise<unknown>;
  /** Whether a login token is stored: without one there is no login to end. */
  hasToken: () => Promise<boolean>;
  clearLogin: () => Promise<void>;
  forceLogout: () => Promise<void>;
  /** True for the first forced log-out of the page only (`logoutLatch`). */
  claimLogout: () => boolean;
  showError: (text: string) => void;
  logInfo: (text: string) => void;
  console: (text: string) => void;
  later: (fn: () => void, ms: number) => void;
}

/**
 * One forced log-out per page: an expired token refuses every call of a
 * start-up, and each refusal would show its notice and restart again.
 */
export function logoutLatch(): () => boolean {
  let claimed = false;
  return () => {
    if (claimed) return false;
    claimed = true;
    return true;
  };
}

function parse(text: string): unknown {
  return JSON.parse(text);
}

/**
 * Resolves with the parsed envelope of a 200 reply; otherwise throws what the
 * caller receives (the parsed body, or the parse error of a body that is not
 * JSON), after the log-out handling of 401 and 403.
 */
export async function handleCloudReply(status: number, bodyText: string, ports: ReplyPorts): Promise<CloudEnvelope> {
  if (status === 200) return parse(bodyText) as CloudEnvelope;

  if (status === 401 || status === 403) {
    ports.logInfo(`请求状态码：${status}`);
    const check = await ports.isLoginCheck().catch(() => undefined);
    const body = parse(bodyText) as CloudEnvelope;
    ports.logInfo(`请求失败${logPrefix(JSON.stringify(body))}`);
    // A call made before anyone logged in has no login to end: it must not
    // restart the application.
    const loggedIn = check === true && (await ports.hasToken().catch(() => false));
    const logOut = status === 401 ? loggedIn && body?.errCode !== "UNAUTHORIZED" : loggedIn;
    if (logOut && ports.claimLogout()) {
      if (status === 401) void ports.clearLogin().catch(() => undefined);
      if (body?.errMessage) ports.showError(String(body.errMessage));
      ports.later(() => void ports.forceLogout().catch(() => undefined), FORCE_LOGOUT_DELAY_MS);
    }
    throw body;
  }

  ports.console(`cloud reply ${status}: ${logPrefix(bodyText)}`);
  const body = parse(bodyText);
  ports.console(`请求失败${logPrefix(JSON.stringify(body))}`);
  throw body;
}
