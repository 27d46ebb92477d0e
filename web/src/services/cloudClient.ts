// The signed request client of the maker's cloud API.
import { appVersion, deviceId } from "./deviceFacts";
import { handleCloudReply, logoutLatch, type CloudEnvelope, type ReplyPorts } from "./cloudReply";
import { formBody, type FormValue } from "./formBody";
import { clearLogin, forceLogout } from "./login";
import { logInfo } from "./log";
import { loopbackFetch } from "./loopbackFetch";
import { notice } from "./notice";
import { pageStore } from "./pageStore";
import { cloudPrefix, pageSettings } from "./settings";
import { signRequest } from "./signing";

/** A cloud call that has not answered by then fails; streams and long polls are not cloud calls. */
export const CLOUD_TIMEOUT_MS = 15_000;
/**
 * A form upload (an image of up to 10 MB for the push service) sends its
 * whole body within the call's limit: this one leaves a slow uplink the
 * time to carry it.
 */
export const CLOUD_UPLOAD_TIMEOUT_MS = 300_000;

export type QueryValue = string | number | boolean | null | undefined | (string | number | boolean)[];

export interface CloudOptions {
  body?: unknown;
  query?: Record<string, QueryValue>;
}

export interface CloudResult<T = unknown> {
  data: CloudEnvelope<T>;
  request: Request;
  response: Response;
}

export class CloudTimeoutError extends Error {
  constructor(ms = CLOUD_TIMEOUT_MS) {
    super(`timeout of ${ms}ms exceeded`);
    this.name = "CloudTimeoutError";
  }
}

let base = cloudPrefix;
let installed = false;

const replyPorts: ReplyPorts = {
  isLoginCheck: () => pageStore.get("isLoginCheck"),
  hasToken: async () => {
    const token = await pageStore.get("token");
    return typeof token === "string" && token !== "";
  },
  clearLogin,
  forceLogout,
  claimLogout: logoutLatch(),
  showError: (text) => notice("error", text),
  logInfo: (text) => void logInfo(text),
  console: (text) => console.error(text),
  later: (fn, ms) => void setTimeout(fn, ms),
};

/** Sets the full base address and the signing of every request; once per page load. */
export function installCloudInterceptors(): void {
  base = pageSettings().cloudBase || cloudPrefix;
  installed = true;
}

export function cloudBase(): string {
  return base;
}

export function queryText(query: Record<string, QueryValue> | undefined): string {
  if (!query) return "";
  const pairs: string[] = [];
  for (const [name, value] of Object.entries(query)) {
    if (value === undefined || value === null) continue;
    for (const v of Array.isArray(value) ? value : [value]) pairs.push(`${name}=${encodeURIComponent(String(v))}`);
  }
  return pairs.join("&");
}

function formFields(fields: Record<string, unknown>): [string, FormValue][] {
  const out: [string, FormValue][] = [];
  const add = (name: string, v: unknown) => {
    if (v instanceof Blob) out.push([name, v]);
    else if (v instanceof Date) out.push([name, v.toISOString()]);
    else if (v !== null && typeof v === "object") out.push([name, JSON.stringify(v)]);
    else if (v !== undefined) out.push([name, String(v)]);
  };
  for (const [name, value] of Object.entries(fields)) {
    if (Array.isArray(value)) value.forEach((v) => add(name, v));
    else add(name, value);
  }
  return out;
}

type WebFetch = (input: Request) => Promise<Response>;

// Cloud calls go through the shell's HTTP facility too: it takes the user's
// proxy as the rest of the application does (SOCKS and a proxy's password
// included), which the web view's own fetch does not.
let webFetch: WebFetch = loopbackFetch;

/** For tests: send through another fetch. */
export function setCloudFetchForTests(f: WebFetch | null): void {
  webFetch = f ?? loopbackFetch;
}

export async function cloudRequest<T = unknown>(
  method: "GET" | "POST",
  path: string,
  options: CloudOptions = {},
  form = false,
): Promise<CloudResult<T>> {
  const q = queryText(options.query);
  const url = `${base}${path}${q ? `?${q}` : ""}`;
  const headers = new Headers();
  let body: BodyInit | undefined;
  if (options.body !== undefined) {
    if (form) {
      const built = await formBody(formFields(options.body as Record<string, unknown>));
      body = built.bytes;
      headers.set("Content-Type", built.contentType);
    } else {
      body = JSON.stringify(options.body);
      headers.set("Content-Type", "application/json");
    }
  }
  if (installed) {
    headers.set("deviceId", await deviceId());
    const token = await pageStore.get<string>("token");
    headers.set("token", typeof token === "string" ? token : "");
    headers.set("appName", "KestroAI");
    headers.set("appVersion", await appVersion());
    const signed = signRequest(method, url, options.body, pageSettings().signingKey);
    headers.set("timestamp", signed.timestamp);
    headers.set("nonce", signed.nonce);
    headers.set("sign", signed.sign);
  }

  const limit = form ? CLOUD_UPLOAD_TIMEOUT_MS : CLOUD_TIMEOUT_MS;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), limit);
  const request = new Request(url, { method, headers, body, redirect: "follow", signal: controller.signal });
  try {
    let response: Response;
    let text: string;
    try {
      response = await webFetch(request);
      text = await response.text();
    } catch (e) {
      if (controller.signal.aborted) throw new CloudTimeoutError(limit);
      throw e;
    }
    const data = (await handleCloudReply(response.status, text, replyPorts)) as CloudEnvelope<T>;
    return { data, request, response };
  } finally {
    clearTimeout(timer);
  }
}

const get =
  <T = unknown>(path: string) =>
  (options: CloudOptions = {}) =>
    cloudRequest<T>("GET", path, options);
const post =
  <T = unknown>(path: string) =>
  (options: CloudOptions = {}) =>
    cloudRequest<T>("POST", path, options);

export const cloudClient = {
  sendSms: post("/loginApi/v1/sendSms"),
  isRequiredCode: post<boolean>("/loginApi/v1/isRequiredCode"),
  loginByMobile: post<{ userId: string; token: string }>("/loginApi/v1/loginByMobile"),
  logout: post("/loginApi/v1/logout"),
  userInfo: get<Record<string, unknown>>("/userApi/v1/userInfo"),
  deviceLogRecord: post("/deviceLogApi/v1/record"),
  activityInfo: get<{ homeActivityText?: string; mainPageActivityIcon?: string }>("/activityApi/v1/info"),
  globalList: get<Record<string, unknown>>("/configApi/v1/globalList"),
  recommendQuestionList: post<{ question: string; detailQuestion: string; emoji: string }[]>(
    "/homePageApi/v1/recommendQuestionList",
  ),
  chatHistorySave: post("/chatHistoryApi/v1/save"),
  modelList: post<unknown[]>("/modelApi/v1/list"),
  updateUserModelId: post("/modelApi/v1/updateUserModelId"),
  customModelList: post<unknown[]>("/custom/modelApi/v1/list"),
  customModelLogRecord: post("/userCustomModelLogApi/v1/record"),
  userAllSkillsQuery: get<string[]>("/skillsApi/v1/userAllSkillsQuery"),
  updateUserSkillsRel: post<boolean>("/skillsApi/v1/updateUserSkillsRel"),
  skillsPage: post<{ records?: SkillRecord[] }>("/skillsApi/v1/page"),
  userAllRulesQuery: get<string[]>("/securityRulesApi/v1/userAllRulesQuery"),
  updateUserRulesRel: post<boolean>("/securityRulesApi/v1/updateUserRulesRel"),
  securityRulesPage: post<{ records?: unknown[] }>("/securityRulesApi/v1/page"),
  cronTaskDispatch: get<unknown[]>("/api/v1/cron-tasks/dispatch"),
  bindOrUnBindOuterChannel: post("/userApi/v1/bindOrUnBindOuterChannel"),
  unbindWeChat: post("/userApi/v1/unbindWeChat"),
  refreshAndUpdateSiriSt: post<string>("/userApi/v1/refreshAndUpdateSiriSt"),
  wechatQrcodeGenerate: post<{ qrCodeUrl: string; sessionKey: string }>("/loginApi/v1/we/chat/mp/qrcode/generate"),
  wechatQrcodeStatus: get<{ status: number }>("/loginApi/v1/we/chat/mp/qrcode/status"),
  getWsConfig: get<{ url: string; appKey: string; deviceId: string; timestamp: string; sign: string }>(
    "/api/v1/ws-config/getWsConfig",
  ),
  updateWsId: post("/api/v1/ws-config/updateWsId"),
  pushSendMessage: post("/pushApi/v1/send/message"),
  pushMediaUpload: (options: CloudOptions = {}) => cloudRequest<string>("POST", "/pushApi/v1/media/upload", options, true),
  fileSts: get<Record<string, unknown>>("/fileApi/v1/sts"),
};

export interface SkillRecord {
  skillId: string;
  skillsExtDTO?: { dataUrl?: string };
  [key: string]: unknown;
}

export type { CloudEnvelope };
