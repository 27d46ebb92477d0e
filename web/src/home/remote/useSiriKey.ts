// The Siri control key of the profile: shown, copied and replaced.
import { App } from "antd";
import { useState } from "react";

import { cloudClient } from "../../services/cloudClient";
import { fetchUserInfo, useUserStore } from "../../stores/useUserStore";

async function writeClipboard(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Falls back to the selection copy below.
    }
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const done = document.execCommand("copy");
  area.remove();
  if (!done) throw new Error("copy refused");
}

export function useSiriKey() {
  const { message } = App.useApp();
  const siriKey = useUserStore((s) => s.userInfo.siriSt);
  const key = typeof siriKey === "string" ? siriKey : "";
  const [refreshing, setRefreshing] = useState(false);

  const copy = async () => {
    if (!key) return;
    try {
      await writeClipboard(key);
      void message.success("控制密钥已复制到剪贴板");
    } catch {
      void message.error("复制失败，请手动复制");
    }
  };

  const refresh = async () => {
    setRefreshing(true);
    try {
      const { data } = await cloudClient.refreshAndUpdateSiriSt({ body: {} });
      // An answer without a new key has changed nothing the user can use.
      if (typeof data?.data !== "string" || !data.data) throw new Error("no key");
      const fresh = data.data;
      useUserStore.setState((s) => ({ userInfo: { ...s.userInfo, siriSt: fresh } }));
      void fetchUserInfo();
      void message.success("控制密钥已刷新");
    } catch {
      void message.error("获取控制密钥失败，请稍后重试");
    } finally {
      setRefreshing(false);
    }
  };

  return { key, copy, refresh, refreshing };
}
