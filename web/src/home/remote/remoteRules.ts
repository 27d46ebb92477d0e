// The rules of the remote-control views that do not need a window.

export type ChannelKey = "wechat" | "weixin_bot" | "dingtalk" | "feishu" | "siri";
export type QrStatus = "loading" | "active" | "scanned" | "expired" | "error";
type Config = Record<string, unknown>;

const filled = (v: unknown) => typeof v === "string" && v !== "";

/** The two credential fields of a gateway channel, as the service names them. */
export const CREDENTIAL_FIELDS = {
  dingtalk: ["client_id", "client_secret"],
  feishu: ["app_id", "app_secret"],
} as const;
export type CredentialChannel = keyof typeof CREDENTIAL_FIELDS;

/** The store keys that hold the same two credentials. */
export const CREDENTIAL_KEYS = {
  dingtalk: ["dingtalk_clientId", "dingtalk_clientSecret"],
  feishu: ["feishu_appId", "feishu_appSecret"],
} as const;

/** A gateway channel is bound when the service holds both of its credentials. */
export function credentialsBound(channel: CredentialChannel, config: Config | undefined): boolean {
  const [a, b] = CREDENTIAL_FIELDS[channel];
  return filled(config?.[a]) && filled(config?.[b]);
}

/**
 * The configuration a channel update sends: the current one with `enabled`
 * and, for the gateway channels, each credential given in `values` (an empty
 * text counts as given; an absent one keeps the current value).
 */
export function nextChannelConfig(name: string, current: Config, values: Config, enabled: boolean): Config {
  const next: Config = { ...current, enabled };
  const fields = (CREDENTIAL_FIELDS as Record<string, readonly string[]>)[name] ?? [];
  for (const f of fields) if (values[f] !== undefined && values[f] !== null) next[f] = values[f];
  return next;
}

/**
 * Opening the list re-applies the stored credentials of a channel only when
 * both are there; merely viewing the list must not mark a channel enabled or
 * bound with nothing in it. The values to apply, or null to leave it alone.
 */
export function storedCredentials(channel: CredentialChannel, stored: readonly unknown[]): Config | null {
  const [a, b] = stored;
  if (!filled(a) || !filled(b)) return null;
  const [fa, fb] = CREDENTIAL_FIELDS[channel];
  return { [fa]: a, [fb]: b };
}

/** "138****5678" for eleven characters; other lengths as they are; "未知用户" without one. */
export function maskMobile(mobile: unknown): string {
  if (typeof mobile !== "string" || mobile === "") return "未知用户";
  if (mobile.length !== 11) return mobile;
  return `${mobile.slice(0, 3)}****${mobile.slice(7)}`;
}

/** How a QR code text is shown: an image address as an image, anything else drawn as a code. */
export function qrShownAs(text: string): "image" | "code" {
  return /^(https?:|data:)/i.test(text.trim()) ? "image" : "code";
}

export interface BotQrAnswer {
  qrcode_url?: unknown;
  logged_in?: unknown;
  status?: unknown;
  [key: string]: unknown;
}

/** Whether a bot QR answer ends the first attempts (a code, a login, or a confirmation). */
export function botQrUsable(a: BotQrAnswer | null | undefined): boolean {
  return Boolean(a && (filled(a.qrcode_url) || a.logged_in === true || a.status === "confirmed"));
}

/** The status a bot QR answer leads to. */
export function botQrStatus(a: BotQrAnswer | null | undefined): QrStatus {
  if (!a) return "error";
  if (a.logged_in === true || a.status === "confirmed" || a.status === "scanned" || a.status === "scaned") return "scanned";
  if (a.status === "expired") return "expired";
  return filled(a.qrcode_url) ? "active" : "loading";
}

/** The user-facing words of the unbind text. */
export const CHANNEL_WORDS: Record<ChannelKey, string> = {
  wechat: "微信",
  weixin_bot: "微信",
  dingtalk: "钉钉",
  feishu: "飞书",
  siri: "Siri",
};

/** The message of a failure: its own message, the text itself, or the fallback. */
export function failureText(e: unknown, fallback: string): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === "string" && e) return e;
  const m = (e as { errMessage?: unknown; message?: unknown } | null)?.message ?? (e as { errMessage?: unknown } | null)?.errMessage;
  if (typeof m === "string" && m) return m;
  return fallback;
}
