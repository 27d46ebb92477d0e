// One channel of the agent service: its configuration, read and updated.
import { App } from "antd";
import { useCallback, useRef, useState } from "react";

import { cloudClient } from "../../services/cloudClient";
import { zoduzApi } from "../../services/zoduz";
import { nextChannelConfig } from "./remoteRules";

type Config = Record<string, unknown>;

export function useChannelConfig(name: string) {
  const { message } = App.useApp();
  const [config, setConfig] = useState<Config | undefined>(undefined);
  const current = useRef<Config | undefined>(undefined);

  const keep = useCallback((c: Config | undefined) => {
    current.current = c;
    setConfig(c);
  }, []);

  const fetchConfig = useCallback(async (): Promise<Config | undefined> => {
    try {
      const c = (await zoduzApi.getChannelConfig(name)) ?? {};
      keep(c);
      return c;
    } catch {
      void message.error(`获取 ${name} 配置失败`);
      return undefined;
    }
  }, [name, keep, message]);

  /** Answers whether the service took the new configuration. */
  const updateConfig = useCallback(
    async (values: Config, enabled = true): Promise<boolean> => {
      let base = current.current;
      if (!base) {
        try {
          base = (await zoduzApi.getChannelConfig(name)) ?? {};
        } catch {
          void message.error("获取配置失败，请稍后重试");
          return false;
        }
      }
      try {
        const reply = await zoduzApi.updateChannelConfig(name, nextChannelConfig(name, base, values, enabled));
        void cloudClient.bindOrUnBindOuterChannel({ body: { isBound: enabled, channel: name } }).catch(() => undefined);
        keep((reply as Config | undefined) ?? nextChannelConfig(name, base, values, enabled));
        return true;
      } catch (e) {
        console.error(`更新 ${name} 配置失败:`, e);
        return false;
      }
    },
    [name, keep, message],
  );

  return { config, fetchConfig, updateConfig };
}
