// "AI 模型配置": the cloud's models and those of the user's switched-on
// providers; a choice becomes the agent's default model.
import { CheckCircleFilled, SettingOutlined } from "@ant-design/icons";
import { App as AntApp, Button, Modal, Rate, Spin, Tag } from "antd";
import { useCallback, useEffect, useState } from "react";

import { cloudClient } from "../../services/cloudClient";
import { syncAgentDefaultModel } from "../../services/zoduzModels";
import { invoke } from "../../shell";
import { useGlobalConfig } from "../../stores/useGlobalConfig";
import { storeModelUser, useUserStore } from "../../stores/useUserStore";
import { CustomModelDialog } from "./CustomModelDialog";
import { ModelIcon } from "./ModelIcon";
import {
  cloudEntries,
  customEntries,
  FALLBACK_MODELS,
  findPreset,
  type ModelApiConfig,
  type PickerEntry,
  type ProviderPreset,
} from "./pickerEntries";

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : JSON.stringify(e));

async function loadEntries(): Promise<PickerEntry[]> {
  let cloud: PickerEntry[] = [];
  try {
    const { data } = await cloudClient.modelList({});
    cloud = data?.success ? cloudEntries(data.data) : [];
  } catch (e) {
    console.error("获取模型列表失败:", e);
  }
  if (cloud.length === 0) cloud = FALLBACK_MODELS;
  let presets: ProviderPreset[] = [];
  try {
    const { data } = await cloudClient.customModelList({});
    if (data?.success && Array.isArray(data.data)) presets = data.data as ProviderPreset[];
  } catch (e) {
    console.error("获取服务商列表失败:", e);
  }
  const custom: PickerEntry[] = [];
  try {
    for (const name of await invoke<string[]>("sync_using_custom_models")) {
      const record = await invoke<ModelApiConfig | null>("get_custom_models_info", { providerName: name }).catch(() => null);
      custom.push(...customEntries(name, record, findPreset(presets, name)));
    }
  } catch (e) {
    console.error("获取自定义模型失败:", e);
  }
  return [...cloud, ...custom];
}

/** Saves a choice: the application's default, the cloud's record, then the agent service. */
async function choose(entry: PickerEntry): Promise<void> {
  if (entry.isCustom && entry.providerName) {
    const modelId = entry.id.slice(`custom/${entry.providerName}/`.length);
    await invoke("set_agent_default_model", { name: `${entry.providerName}/${modelId}` });
    void cloudClient.customModelLogRecord({ body: { modelId, provider: entry.providerName } }).catch(() => undefined);
  } else {
    try {
      await invoke("set_agent_default_model", { name: entry.id });
    } catch {
      // A cloud model runs on the built-in provider when no provider of its own is kept.
      await invoke("set_agent_default_model", { name: "kestro/kestro" });
    }
    await cloudClient.updateUserModelId({ body: { modelId: entry.id } });
    await useUserStore.getState().getUserInfo();
  }
  await syncAgentDefaultModel(storeModelUser).catch((e: unknown) => console.error("同步默认模型失败:", e));
}

function currentKey(record: ModelApiConfig | null, fallback: string): string {
  return record?.models?.[0]?.id ?? fallback;
}

export function ModelPicker({ open, current, onClose }: { open: boolean; current: string; onClose: (chosen: boolean) => void }) {
  const { message } = AntApp.useApp();
  const ratings = useGlobalConfig((s) => s.modelRatingSwitch) === "1";
  const [entries, setEntries] = useState<PickerEntry[] | null>(null);
  const [selected, setSelected] = useState(current);
  const [busy, setBusy] = useState(false);
  const [customOpen, setCustomOpen] = useState(false);

  const reload = useCallback(() => {
    setEntries(null);
    void loadEntries().then(setEntries);
  }, []);

  useEffect(() => {
    if (!open) return;
    setSelected(current);
    reload();
    const t = setTimeout(() => {
      void invoke<ModelApiConfig | null>("get_agent_default_model")
        .then((record) => {
          const id = currentKey(record, "");
          if (id && id !== "kestro") setSelected(id);
        })
        .catch(() => undefined);
    }, 200);
    return () => clearTimeout(t);
  }, [open, current, reload]);

  const pick = async (entry: PickerEntry) => {
    if (entry.status !== 1 || busy) return;
    setBusy(true);
    try {
      await choose(entry);
      setSelected(entry.isCustom ? entry.id.split("/").slice(2).join("/") : entry.id);
      message.success(`已切换为 ${entry.name}`);
      onClose(true);
    } catch (e) {
      message.error(`切换模型失败: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };

  const isSelected = (e: PickerEntry) => e.id === selected || (e.isCustom === true && e.id.endsWith(`/${selected}`));
  const section = (title: string, list: PickerEntry[]) =>
    list.length === 0 ? null : (
      <section className="model-picker-section">
        <h4>{title}</h4>
        <ul className="model-picker-list">
          {list.map((e) => (
            <li key={e.id}>
              <button
                type="button"
                className={isSelected(e) ? "model-picker-entry selected" : "model-picker-entry"}
                data-model={e.id}
                disabled={e.status !== 1 || busy}
                onClick={() => void pick(e)}
              >
                <ModelIcon name={e.name} src={e.icon} />
                <span className="model-picker-text">
                  <span className="model-picker-name">
                    {e.name}
                    {e.recommended ? <Tag color="blue">推荐</Tag> : null}
                    {e.status !== 1 ? <Tag>即将上线</Tag> : null}
                  </span>
                  <span className="model-picker-desc">{e.description}</span>
                  {ratings && (e.costRating !== undefined || e.qualityRating !== undefined) ? (
                    <span className="model-picker-rating">
                      {e.qualityRating !== undefined ? (
                        <>
                          质量 <Rate disabled allowHalf value={e.qualityRating} count={5} />
                        </>
                      ) : null}
                      {e.costRating !== undefined ? (
                        <>
                          成本 <Rate disabled allowHalf value={e.costRating} count={5} />
                        </>
                      ) : null}
                    </span>
                  ) : null}
                </span>
                {isSelected(e) ? <CheckCircleFilled className="model-picker-check" /> : null}
              </button>
            </li>
          ))}
        </ul>
      </section>
    );

  return (
    <>
      <Modal
        open={open}
        title="AI 模型配置"
        width={560}
        footer={
          <Button icon={<SettingOutlined />} onClick={() => setCustomOpen(true)} id="model-picker-custom">
            自定义模型
          </Button>
        }
        onCancel={() => onClose(false)}
        destroyOnHidden
      >
        <div className="model-picker" id="model-picker">
          {entries === null ? (
            <Spin />
          ) : (
            <>
              {section("云端模型", entries.filter((e) => !e.isCustom))}
              {section("自定义模型", entries.filter((e) => e.isCustom))}
            </>
          )}
        </div>
      </Modal>
      <CustomModelDialog
        open={customOpen}
        onClose={() => {
          setCustomOpen(false);
          reload();
        }}
      />
    </>
  );
}
