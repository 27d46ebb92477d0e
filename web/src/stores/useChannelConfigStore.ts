// The agent service's chat channels, as the home page lists them.
import { create } from "zustand";

import { logInfo } from "../services/log";
import { zoduzApi } from "../services/zoduz";

export const CHANNEL_LABELS = {
  console: "电脑客户端",
  dingtalk: "钉钉",
  feishu: "飞书",
  weixin_bot: "微信 AgentBot",
} as const;

export type ChannelName = keyof typeof CHANNEL_LABELS;
export type ChannelEntry = Record<string, unknown> & { label: string };

interface ChannelConfigState {
  channelConfig: Record<ChannelName, ChannelEntry> | undefined;
  getChannelConfig(): Promise<void>;
}

export const useChannelConfigStore = create<ChannelConfigState>()((set) => ({
  channelConfig: undefined,
  getChannelConfig: async () => {
    try {
      const all = (await zoduzApi.listChannels()) ?? {};
      const entries = Object.fromEntries(
        (Object.keys(CHANNEL_LABELS) as ChannelName[]).map((name) => [
          name,
          { ...((all[name] as Record<string, unknown>) ?? {}), label: CHANNEL_LABELS[name] },
        ]),
      ) as Record<ChannelName, ChannelEntry>;
      set({ channelConfig: entries });
    } catch (e) {
      void logInfo(e instanceof Error ? e.message : String(e));
    }
  },
}));
