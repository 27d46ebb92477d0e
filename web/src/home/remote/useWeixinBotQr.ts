// The login QR code of the agent service's WeChat bot channel.
import { useCallback, useEffect, useRef, useState } from "react";

import { zoduzApi } from "../../services/zoduz";
import { botQrStatus, botQrUsable, type BotQrAnswer, type QrStatus } from "./remoteRules";
import { sleep } from "./sleep";
import { usePolling } from "./usePolling";

export const BOT_ENABLE_WAIT_MS = 2000;
export const BOT_ATTEMPTS = 5;
export const BOT_ATTEMPT_GAP_MS = 1500;
export const BOT_POLL_MS = 3000;

export function useWeixinBotQr(open: boolean) {
  const [status, setStatus] = useState<QrStatus>("loading");
  const [code, setCode] = useState("");
  const { start: startPolling, stop, running } = usePolling();
  const round = useRef(0);

  // Shows an answer; keeps polling while the code waits to be scanned.
  const apply = useCallback(
    (a: BotQrAnswer, mine: number) => {
      const s = botQrStatus(a);
      if (typeof a.qrcode_url === "string" && a.qrcode_url) setCode(a.qrcode_url);
      setStatus(s);
      if (s !== "active" && s !== "loading") {
        stop();
        return;
      }
      if (running()) return;
      startPolling(async () => {
        try {
          const next = (await zoduzApi.getWeixinBotQr()) as BotQrAnswer;
          if (mine !== round.current) return;
          apply(next ?? {}, mine);
        } catch {
          if (mine !== round.current) return;
          stop();
          setStatus("error");
        }
      }, BOT_POLL_MS);
    },
    [running, startPolling, stop],
  );

  const start = useCallback(async () => {
    const mine = ++round.current;
    stop();
    setStatus("loading");
    setCode("");
    try {
      const config = ((await zoduzApi.getChannelConfig("weixin_bot")) ?? {}) as Record<string, unknown>;
      if (config.enabled === false) {
        await zoduzApi.updateChannelConfig("weixin_bot", { ...config, enabled: true });
        await sleep(BOT_ENABLE_WAIT_MS);
      }
    } catch (e) {
      console.error("启用微信通道失败:", e);
    }
    let answer: BotQrAnswer | null = null;
    for (let attempt = 0; attempt < BOT_ATTEMPTS && mine === round.current; attempt++) {
      try {
        const a = (await zoduzApi.getWeixinBotQr()) as BotQrAnswer;
        if (botQrUsable(a)) {
          answer = a;
          break;
        }
      } catch {
        // Tried again below.
      }
      if (attempt + 1 < BOT_ATTEMPTS) await sleep(BOT_ATTEMPT_GAP_MS);
    }
    if (mine !== round.current) return;
    if (!answer) setStatus("error");
    else apply(answer, mine);
  }, [apply, stop]);

  const refresh = useCallback(async () => {
    const mine = ++round.current;
    stop();
    setStatus("loading");
    try {
      const a = (await zoduzApi.getWeixinBotQr()) as BotQrAnswer;
      if (mine === round.current) apply(a ?? {}, mine);
    } catch {
      if (mine === round.current) setStatus("error");
    }
  }, [apply, stop]);

  useEffect(() => {
    if (!open) return;
    void start();
    return () => {
      round.current++;
      stop();
    };
  }, [open, start, stop]);

  return { status, code, refresh };
}
