// The model button above the input box: the agent's current model, and the
// way into the model settings.
import { DownOutlined } from "@ant-design/icons";
import { Button, Tooltip } from "antd";
import { lazy, Suspense, useEffect, useState } from "react";

import { cloudClient } from "../../services/cloudClient";
import { invoke } from "../../shell";
import { useUserStore } from "../../stores/useUserStore";
import { ModelIcon } from "../models/ModelIcon";
import { findPreset, type ModelApiConfig, type ProviderPreset } from "../models/pickerEntries";

// The picker is fetched when it is first opened.
const ModelPicker = lazy(() => import("../models/ModelPicker").then((m) => ({ default: m.ModelPicker })));

export const DEFAULT_SHOWN_MODEL = "MiniMax 2.5";
export const DEFAULT_PICKER_MODEL = "minimax/minimax-2.1";

/** The icon of the current model, as far as the cloud's records tell it. */
async function currentIcon(shown: string): Promise<string> {
  const record = await invoke<ModelApiConfig | null>("get_agent_default_model");
  const first = record?.models?.[0];
  if (first?.id && first.id !== "kestro") {
    for (const name of await invoke<string[]>("sync_using_custom_models")) {
      const info = await invoke<ModelApiConfig | null>("get_custom_models_info", { providerName: name });
      if (!info?.models?.some((m) => m.name === shown || m.id === first.id)) continue;
      if (name === "Ollama") return "";
      const { data } = await cloudClient.customModelList({});
      return findPreset((data?.data as ProviderPreset[]) ?? [], name)?.icon ?? "";
    }
    return "";
  }
  const { data } = await cloudClient.modelList({});
  const list = Array.isArray(data?.data) ? (data.data as Record<string, unknown>[]) : [];
  const hit = list.find((m) => m.displayName === shown || m.modelId === first?.id || m.modelId === "kestro/kestro");
  const ext = hit?.modelExtDTO as { iconUrl?: string } | undefined;
  return ext?.iconUrl ?? "";
}

export function ModelButton() {
  const currentShowModel = useUserStore((s) => s.currentShowModel);
  const profile = useUserStore((s) => s.userInfo);
  const shown = currentShowModel || (profile.modelDisplayName as string | undefined) || DEFAULT_SHOWN_MODEL;
  const [icon, setIcon] = useState("");
  const [open, setOpen] = useState(false);
  const [opened, setOpened] = useState(false);

  useEffect(() => {
    let gone = false;
    currentIcon(shown)
      .then((src) => !gone && setIcon(src))
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [shown]);

  const closed = async () => {
    setOpen(false);
    try {
      const record = await invoke<ModelApiConfig | null>("get_agent_default_model");
      const first = record?.models?.[0];
      if (first?.id && first.id !== "kestro") {
        useUserStore.getState().setCurrentShowModel(first.name || first.id);
        return;
      }
      await useUserStore.getState().getUserInfo();
      const name = useUserStore.getState().userInfo.modelDisplayName;
      useUserStore.getState().setCurrentShowModel(typeof name === "string" ? name : "");
    } catch (e) {
      console.error("读取默认模型失败:", e);
    }
  };

  const current = (profile.modelId as string | undefined) || DEFAULT_PICKER_MODEL;
  return (
    <>
      <Tooltip title="切换模型">
        <Button className="agent-model-button" id="agent-model-button" onClick={() => (setOpened(true), setOpen(true))}>
          <ModelIcon name={shown} src={icon} size={18} />
          <span className="agent-model-name">{shown}</span>
          <DownOutlined />
        </Button>
      </Tooltip>
      {opened ? (
        <Suspense fallback={null}>
          <ModelPicker open={open} current={current} onClose={() => void closed()} />
        </Suspense>
      ) : null}
    </>
  );
}
