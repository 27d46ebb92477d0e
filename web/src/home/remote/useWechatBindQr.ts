// The service-account QR code of the bind dialog: generated when the dialog
// opens, polled every two seconds until it is scanned or expires.
import { useCallback, useEffect, useRef, useState } from "react";

import { cloudClient } from "../../services/cloudClient";
import { fetchUserInfo } from "../../stores/useUserStore";
import type { QrStatus } from "./remoteRules";
import { usePolling } from "./usePolling";

export const WECHAT_POLL_MS = 2000;

export function useWechatBindQr(open: boolean) {
  const [status, setStatus] = useState<QrStatus>("loading");
  const [code, setCode] = useState("");
  const { start: startPolling, stop } = usePolling();
  // Bumped on every new code and on close: answers of an older round are dropped.
  const round = useRef(0);

  const check = useCallback(
    async (key: string, mine: number) => {
      try {
        const { data } = await cloudClient.wechatQrcodeStatus({ query: { sessionKey: key } });
        if (mine !== round.current) return;
        const s = data?.data?.status;
        if (s === 1) {
          stop();
          setStatus("scanned");
          void fetchUserInfo();
        } else if (s === 2) {
          stop();
          setStatus("expired");
        }
      } catch {
        // A failed check waits for the next one.
      }
    },
    [stop],
  );

  const generate = useCallback(async () => {
    const mine = ++round.current;
    stop();
    setStatus("loading");
    try {
      const { data } = await cloudClient.wechatQrcodeGenerate({ body: {} });
      if (mine !== round.current) return;
      const d = data?.data;
      if (data?.success !== true || !d?.qrCodeUrl) {
        setStatus("error");
        return;
      }
      stop();
      setCode(d.qrCodeUrl);
      setStatus("active");
      void check(d.sessionKey, mine);
      startPolling(() => void check(d.sessionKey, mine), WECHAT_POLL_MS);
    } catch {
      if (mine === round.current) setStatus("error");
    }
  }, [check, startPolling, stop]);

  useEffect(() => {
    if (!open) return;
    void generate();
    return () => {
      round.current++;
      stop();
      setCode("");
    };
  }, [open, generate, stop]);

  return { status, code, refresh: generate };
}
