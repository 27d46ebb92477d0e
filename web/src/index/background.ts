// What the hidden window `main` does: re-applies the channel credentials,
// answers the hand-over events of the login window, keeps the push bridge
// and forwards the agent's channel messages.
//
// Nothing here calls the cloud or the agent service before a hand-over
// event: until then the agent service is still starting and the stored
// token may be a stale one, whose refusal must not end the login while the
// login window is still deciding whether there is one.
import { invoke, listen } from "../shell";
import { logError, logInfo, logPrefix } from "../services/log";
import { pageStore } from "../services/pageStore";
import { useSafeStore } from "../stores/useSafeStore";
import { createSkillInit } from "../stores/useSkills";
import { fetchUserInfo } from "../stores/useUserStore";
import { forwardChannelMessage } from "../push/forward";
import { startZoduzConnect } from "../push/relay";

const errorText = (e: unknown) =>
  logPrefix(e instanceof Error ? e.message : typeof e === "string" ? e : (JSON.stringify(e) ?? String(e)));
const payloadText = (payload: unknown) => logPrefix(JSON.stringify(payload ?? null) ?? String(payload));

const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";

export async function reapplyChannelCredentials(): Promise<void> {
  const pairs: [string, string, string, string, string][] = [
    ["dingtalk_clientId", "dingtalk_clientSecret", "set_dingtalk_config", "clientId", "clientSecret"],
    ["feishu_appId", "feishu_appSecret", "set_feishu_config", "appId", "appSecret"],
  ];
  await Promise.all(
    pairs.map(async ([idKey, secretKey, command, idArg, secretArg]) => {
      const [id, secret] = await Promise.all([pageStore.get(idKey), pageStore.get(secretKey)]).catch(() => [undefined, undefined]);
      if (nonEmpty(id) && nonEmpty(secret)) await invoke(command, { [idArg]: id, [secretArg]: secret }).catch(() => undefined);
    }),
  );
}

/** The safety rules read and written into the agent's skill. */
async function refreshSafetySkill(): Promise<void> {
  const safe = useSafeStore.getState();
  await safe.loadSecurityItems();
  await safe.updateSkillMd();
}

export function startBackground(): void {
  const bridge = startZoduzConnect();
  // The missing skills are installed once per page, at the bridge-ready step.
  const initSkills = createSkillInit();
  let bridgeReady = false;
  let readyStepsRan = false;

  const connectBridge = () =>
    bridge.connect().catch((e: unknown) => void logError(`[Kestro WS] 连接失败: ${errorText(e)}`));

  // After a fresh login only `ws_connect` comes: the skills and safety rules
  // are set up then too, once per session.
  const readySteps = () => {
    if (readyStepsRan) return;
    readyStepsRan = true;
    setTimeout(() => void initSkills().catch((e: unknown) => void logError(`初始化技能失败: ${errorText(e)}`)), 2000);
    void refreshSafetySkill().catch((e: unknown) => void logError(`更新安全规则失败: ${errorText(e)}`));
  };

  const handlers: [string, (payload: unknown) => void][] = [
    [
      "zoduz_connect_success",
      (payload) => {
        void logInfo(`App 收到渠道桥接就绪事件(zoduz_connect_success): ${payloadText(payload)}`);
        void fetchUserInfo().then((profile) => {
          if (profile) void connectBridge();
        });
        void invoke("check_update").then(
          (result) => void logInfo(`App 检查更新: ${payloadText(result)}`),
          () => undefined,
        );
      },
    ],
    [
      "ws_connect",
      () => {
        void connectBridge();
        readySteps();
      },
    ],
    [
      "dezavavi_connect_success",
      () => {
        bridgeReady = true;
        readySteps();
      },
    ],
    [
      "zoduz_message",
      (payload) =>
        void forwardChannelMessage(payload as never).catch((e: unknown) => void logError(`处理渠道消息(zoduz_message)失败: ${errorText(e)}`)),
    ],
    [
      "dezavavi_message",
      (payload) =>
        void forwardChannelMessage(payload as never).catch(
          (e: unknown) => void logError(`处理兼容渠道消息(dezavavi_message)失败: ${errorText(e)}`),
        ),
    ],
    [
      "socket_push_msg",
      (payload) => {
        const p = (payload ?? {}) as Record<string, unknown>;
        void logInfo(`App 收到 socket_push_msg: ${payloadText(payload)}`);
        if (!p.content) return;
        if (!bridgeReady) void logInfo("渠道桥接尚未就绪，仍尝试转发 socket_push_msg");
        void invoke("send_message", {
          content: p.content,
          msgType: p.type || "text",
          sourceFrom: p.sourceFrom || "we_chat",
          mediaUrl: p.mediaUrl,
          mediaType: p.mediaType,
          fromName: p.fromName,
          isGroup: p.isGroup,
          groupId: p.groupId,
        }).then(
          () => void logInfo("已转发 socket_push_msg 到渠道桥接"),
          (e: unknown) => void logError(`转发 socket_push_msg 到渠道桥接失败: ${errorText(e)}`),
        );
      },
    ],
  ];
  for (const [event, handle] of handlers)
    listen(event, (e) => handle(e.payload), "main").catch(
      (e: unknown) => void logError(`监听事件 ${event} 失败: ${errorText(e)}`),
    );

  void reapplyChannelCredentials();
}
