// The cloud's global switches.
import { create } from "zustand";

import { cloudClient } from "../services/cloudClient";

interface GlobalConfigState {
  configData: Record<string, unknown> | undefined;
  sixMinistriesSwitch: string;
  modelRatingSwitch: string;
  fetchGlobalConfig(): Promise<void>;
}

const switchText = (v: unknown) => (v === undefined || v === null ? "0" : String(v));

export const useGlobalConfig = create<GlobalConfigState>()((set) => ({
  configData: undefined,
  sixMinistriesSwitch: "0",
  modelRatingSwitch: "0",
  fetchGlobalConfig: async () => {
    try {
      const { data } = await cloudClient.globalList();
      const config = (data?.data ?? {}) as Record<string, unknown>;
      set({
        configData: data?.data,
        sixMinistriesSwitch: switchText(config.sixMinistriesSwitch),
        modelRatingSwitch: switchText(config.modelRatingSwitch),
      });
    } catch (e) {
      console.error("获取全局配置失败:", e);
    }
  },
}));
