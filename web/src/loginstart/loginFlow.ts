// The login request and what it stores, apart from the view, so that every
// way it can end (the store included) ends with a text the user sees.
import { checkLogin, loginBody } from "./rules";

export interface LoginFields {
  mobile: string;
  code: string;
  inviteCode?: string;
}

interface LoginEnvelope {
  success?: boolean;
  data?: { userId?: string; token?: string } | null;
  errMessage?: string;
}

export interface LoginPorts {
  setStore(key: string, value: unknown): Promise<void>;
  loginByMobile(body: Record<string, string>): Promise<{ data?: LoginEnvelope | null }>;
  notify: { success(text: string): void; error(text: string): void };
  /** A failure the user sees as a short text, written down in full. */
  logError(text: string): void;
}

/** Shown when the login state cannot be kept on this computer. */
export const STORE_FAILURE_TEXT = "登录失败：无法保存登录状态，请重试";

/** The cloud's own message of a failed request, when it carries one. */
export const errMessageOf = (e: unknown) =>
  typeof e === "object" && e !== null && typeof (e as { errMessage?: unknown }).errMessage === "string"
    ? (e as { errMessage: string }).errMessage
    : "";

const reasonOf = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : JSON.stringify(e) ?? String(e));

/** Checks the fields, logs in and stores the answer; true when the hand-over may follow. */
export async function runLogin(fields: LoginFields, inviteShown: boolean, ports: LoginPorts): Promise<boolean> {
  const check = checkLogin(fields.mobile, fields.code);
  if (!check.ok) {
    ports.notify.error(check.message);
    return false;
  }
  const store = async (key: string, value: unknown) => {
    try {
      await ports.setStore(key, value);
      return true;
    } catch (e) {
      ports.logError(`登录状态写入失败 (${key}): ${reasonOf(e)}`);
      ports.notify.error(STORE_FAILURE_TEXT);
      return false;
    }
  };
  if (!(await store("isLoginCheck", true))) return false;
  let envelope: LoginEnvelope | null | undefined;
  try {
    envelope = (await ports.loginByMobile(loginBody(fields.mobile, fields.code, fields.inviteCode, inviteShown))).data;
  } catch (e) {
    ports.notify.error(errMessageOf(e) || "登录失败，请重试");
    return false;
  }
  if (!envelope?.success || !envelope.data) {
    ports.notify.error(envelope?.errMessage || "登录失败，请重试");
    return false;
  }
  const { token, userId } = envelope.data;
  if (token && !(await store("token", token))) return false;
  if (userId && !(await store("userId", userId))) return false;
  if (inviteShown && fields.inviteCode && !(await store("inviteCode", fields.inviteCode))) return false;
  ports.notify.success("登录成功");
  return true;
}
