// The start view's state table and the login form's rules.

export type Phase = "loading" | "configuring" | "starting";

export const PHASES: Record<Phase, { title: string; subtitle: string; tip: string }> = {
  loading: { title: "正在初始化 Kestro", subtitle: "正在下载安装必须项，请稍候...", tip: "首次初始化可能需要几分钟时间" },
  configuring: { title: "正在配置 Kestro", subtitle: "正在配置系统文件，请稍候...", tip: "配置完成后将自动启动服务" },
  starting: { title: "正在启动 Kestro", subtitle: "正在启动核心服务，请稍候...", tip: "即将完成，马上进入 Kestro" },
};

export const FAILURE_TITLE = "初始化失败";
export const FAILURE_REASON = "网络连接超时，无法下载必要的组件文件。请检查您的网络连接后重试。";
/** The application's error line that ends a failed start-up. */
export const STARTUP_FAILURE_PREFIX = "启动 zoduz 失败: ";

export interface StartState {
  phase: Phase;
  progress: number;
  logLine: string;
  completed: boolean;
  failure: string | null;
  /** What the user must know although the start goes on (a port another program holds); kept, in order. */
  notices: string[];
}

export const initialStart: StartState = { phase: "loading", progress: 0, logLine: "", completed: false, failure: null, notices: [] };

export type StartInput =
  | { kind: "progress"; progress: number }
  | { kind: "log"; level: string; message: string }
  | { kind: "failure"; text: string }
  /** The notices of the application's start-up report. */
  | { kind: "notices"; list: unknown };

/** What the view does besides showing the new state. */
export interface StartEffects {
  serviceStatus?: 3 | 4;
  handOver?: boolean;
  /** A warning may be a notice: the report says which are. */
  readReport?: boolean;
}

/** The notices kept so far and those of a report, each once, in the order they came. */
export function mergeNotices(kept: string[], list: unknown): string[] {
  if (!Array.isArray(list)) return kept;
  const fresh = list.filter((n): n is string => typeof n === "string" && n !== "" && !kept.includes(n));
  return fresh.length === 0 ? kept : [...kept, ...new Set(fresh)];
}

const SHOWN_LEVELS = new Set(["INFO", "WARN", "OUT"]);

export function phaseOf(progress: number): Phase {
  return progress >= 40 ? "starting" : "configuring";
}

export function stepStart(state: StartState, input: StartInput): { state: StartState; effects: StartEffects } {
  switch (input.kind) {
    case "progress": {
      const progress = Number(input.progress);
      if (!Number.isFinite(progress)) return { state, effects: {} };
      if (progress === 100) {
        if (state.completed) return { state, effects: { serviceStatus: 4 } };
        return { state: { ...state, progress, phase: phaseOf(progress), completed: true }, effects: { serviceStatus: 4, handOver: true } };
      }
      return { state: { ...state, progress, phase: phaseOf(progress) }, effects: { serviceStatus: 3 } };
    }
    case "log": {
      if (input.level === "ERROR" && input.message.startsWith(STARTUP_FAILURE_PREFIX) && !state.completed)
        return { state: { ...state, failure: input.message.slice(STARTUP_FAILURE_PREFIX.length) }, effects: {} };
      const effects: StartEffects = input.level === "WARN" ? { readReport: true } : {};
      return SHOWN_LEVELS.has(input.level) ? { state: { ...state, logLine: input.message }, effects } : { state, effects };
    }
    case "failure":
      return state.completed ? { state, effects: {} } : { state: { ...state, failure: input.text }, effects: {} };
    case "notices": {
      const notices = mergeNotices(state.notices, input.list);
      return { state: notices === state.notices ? state : { ...state, notices }, effects: {} };
    }
  }
}

/** The notices a failed card shows beside its failure text: those that do not say the same. */
export function noticesBesideFailure(state: StartState): string[] {
  return state.notices.filter((n) => n !== state.failure);
}

export const PHONE_PATTERN = /^1\d{10}$/;

export type FormCheck = { ok: true } | { ok: false; message: string };

export function checkLogin(mobile: string, code: string): FormCheck {
  if (!PHONE_PATTERN.test(mobile)) return { ok: false, message: "请输入正确的手机号" };
  if (code.length !== 6) return { ok: false, message: "请输入6位验证码" };
  return { ok: true };
}

/** The login request's body: the invite code only when the field is shown and filled. */
export function loginBody(mobile: string, code: string, invite: string | undefined, inviteShown: boolean) {
  const body: Record<string, string> = { mobile, verifyCode: code };
  if (inviteShown && invite) body.inviteCode = invite;
  return body;
}

export const COUNTDOWN_START = 59;

export function sendButtonText(countdown: number): string {
  return countdown > 0 ? `${countdown}s后重发` : "发送验证码";
}
