// "自定义模型": one record per provider in the application's model store,
// its address and key tested, its models added, edited and removed.
import { DeleteOutlined, EditOutlined, EyeInvisibleOutlined, EyeOutlined, PlusOutlined } from "@ant-design/icons";
import { App as AntApp, Button, Empty, Form, Input, Modal, Select, Space, Switch } from "antd";
import { useCallback, useEffect, useState } from "react";

import { cloudClient } from "../../services/cloudClient";
import { invoke, shellFetch } from "../../shell";
import { ModelIcon } from "./ModelIcon";
import {
  emptyRecord,
  FREE_PROVIDER,
  OLLAMA_PROVIDER,
  providerKey,
  type ModelApiConfig,
  type ModelRecord,
  type ProviderPreset,
} from "./pickerEntries";
import { keyCheckText, probeOllama, validateProviderKey, type Fetcher } from "./providerCheck";
import { maskApiKey } from "./vendors";

export const OLLAMA_BASE_URL = "http://127.0.0.1:11434/v1";
const shellFetcher: Fetcher = (url, init) => shellFetch(url, init);
const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : JSON.stringify(e));

/** The key field: masked unless focused, edited or revealed with the eye button. */
function ApiKeyInput({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const [focused, setFocused] = useState(false);
  const [revealed, setRevealed] = useState(false);
  const plain = focused || revealed;
  return (
    <Input
      id="custom-model-api-key"
      value={plain ? value : maskApiKey(value)}
      placeholder="请输入 API Key"
      autoComplete="off"
      spellCheck={false}
      onFocus={() => setFocused(true)}
      onBlur={() => setFocused(false)}
      onChange={(e) => onChange(e.target.value)}
      suffix={
        <Button
          type="text"
          size="small"
          aria-label={revealed ? "隐藏" : "显示"}
          id="custom-model-eye"
          icon={revealed ? <EyeOutlined /> : <EyeInvisibleOutlined />}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => setRevealed((r) => !r)}
        />
      }
    />
  );
}

function ModelEditor({
  open,
  initial,
  onSave,
  onClose,
}: {
  open: boolean;
  initial: ModelRecord | null;
  onSave: (m: ModelRecord) => Promise<void>;
  onClose: () => void;
}) {
  const [form] = Form.useForm<ModelRecord>();
  useEffect(() => {
    if (open) form.setFieldsValue({ id: initial?.id ?? "", name: initial?.name ?? "" });
  }, [open, initial, form]);
  return (
    <Modal
      open={open}
      title={initial ? "编辑模型" : "添加模型"}
      okText="保存"
      cancelText="取消"
      onCancel={onClose}
      onOk={() =>
        void form.validateFields().then((v) => onSave({ id: v.id.trim(), name: (v.name ?? "").trim() || v.id.trim() }))
      }
      destroyOnHidden
    >
      <Form form={form} layout="vertical" id="custom-model-editor">
        <Form.Item name="id" label="模型 ID" rules={[{ required: true, whitespace: true, message: "请输入模型 ID" }]}>
          <Input placeholder="例如 gpt-4o" />
        </Form.Item>
        <Form.Item name="name" label="显示名称">
          <Input placeholder="留空时使用模型 ID" />
        </Form.Item>
      </Form>
    </Modal>
  );
}

export function CustomModelDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { message } = AntApp.useApp();
  const [allProviders, setAllProviders] = useState<ProviderPreset[]>([OLLAMA_PROVIDER, FREE_PROVIDER]);
  const [enabledProviders, setEnabledProviders] = useState<string[]>([]);
  const [viewingProvider, setViewingProvider] = useState<string>(FREE_PROVIDER.name);
  const [currentConfig, setCurrentConfig] = useState<ModelApiConfig>(emptyRecord());
  const [customModels, setCustomModels] = useState<Record<string, ModelRecord[]>>({});
  const [selectedPackage, setSelectedPackage] = useState<string>("");
  const [checkText, setCheckText] = useState("");
  const [checking, setChecking] = useState(false);
  const [ollamaModels, setOllamaModels] = useState<string[] | null | undefined>(undefined);
  const [editing, setEditing] = useState<{ open: boolean; model: ModelRecord | null }>({ open: false, model: null });

  const preset = allProviders.find((p) => providerKey(p) === viewingProvider);

  const refreshEnabled = useCallback(async () => {
    try {
      setEnabledProviders(await invoke<string[]>("sync_using_custom_models"));
    } catch (e) {
      console.error("获取已启用服务商失败:", e);
    }
  }, []);

  useEffect(() => {
    if (!open) return;
    setCheckText("");
    cloudClient
      .customModelList({})
      .then(({ data }) => {
        if (data?.success && Array.isArray(data.data)) setAllProviders([...(data.data as ProviderPreset[]), OLLAMA_PROVIDER, FREE_PROVIDER]);
        else message.error(`获取服务商列表失败${data?.errMessage ? `: ${data.errMessage}` : ""}`);
      })
      .catch(() => message.error("获取服务商列表失败，请稍后重试"));
    void refreshEnabled();
  }, [open, message, refreshEnabled]);

  const loadModels = useCallback(async (key: string) => {
    const list = await invoke<ModelRecord[]>("get_custom_models", { providerName: key }).catch(() => []);
    setCustomModels((m) => ({ ...m, [key]: list }));
    return list;
  }, []);

  // A provider is viewed: its record and its models.
  useEffect(() => {
    if (!open) return;
    setCheckText("");
    setOllamaModels(undefined);
    void (async () => {
      const record = await invoke<ModelApiConfig | null>("get_custom_models_info", { providerName: viewingProvider }).catch(
        () => null,
      );
      const firstPackage = preset?.packages?.[0]?.baseUrl ?? "";
      const base = record?.baseUrl || firstPackage || (viewingProvider === OLLAMA_PROVIDER.name ? OLLAMA_BASE_URL : "");
      setCurrentConfig(record ? { ...record, baseUrl: base } : { ...emptyRecord(), baseUrl: base });
      setSelectedPackage(base);
      await loadModels(viewingProvider);
    })();
  }, [open, viewingProvider, preset, loadModels]);

  const recordModels = (list: ModelRecord[]): ModelRecord[] => {
    const fromPreset = (preset?.models ?? [])
      .filter((m) => m.model)
      .map((m) => ({ id: m.model as string, name: m.name || (m.model as string), reasoning: false }));
    const seen = new Set<string>();
    return [...list, ...fromPreset].filter((m) => (seen.has(m.id) ? false : (seen.add(m.id), true)));
  };

  const save = async (patch: Partial<ModelApiConfig> = {}, list = customModels[viewingProvider] ?? []) => {
    const config: ModelApiConfig = { ...currentConfig, ...patch, models: recordModels(list) };
    await invoke("set_custom_model_config", { name: viewingProvider, config });
    setCurrentConfig(config);
    return config;
  };

  const saveClicked = async () => {
    try {
      await save();
      message.success("保存成功");
      await refreshEnabled();
    } catch (e) {
      message.error(`保存失败: ${errorText(e)}`);
    }
  };

  const switchProvider = async (on: boolean) => {
    try {
      await save();
      await invoke("switch_start_custom_model", { name: viewingProvider, status: on });
      setCurrentConfig((c) => ({ ...c, is_switch: on }));
      await refreshEnabled();
    } catch (e) {
      message.error(`切换失败: ${errorText(e)}`);
    }
  };

  const test = async () => {
    setChecking(true);
    setCheckText("");
    try {
      const result = await validateProviderKey(currentConfig.baseUrl, currentConfig.apiKey, shellFetcher);
      setCheckText(keyCheckText(result));
      if (result.kind === "valid") {
        await save();
        if (!currentConfig.is_switch) await switchProvider(true);
      }
    } catch (e) {
      setCheckText(`连接失败: ${errorText(e)}`);
    } finally {
      setChecking(false);
    }
  };

  const afterModelsChanged = async () => {
    const list = await loadModels(viewingProvider);
    await save({}, list).catch((e: unknown) => message.error(`保存失败: ${errorText(e)}`));
  };

  const saveModel = async (m: ModelRecord) => {
    try {
      if (editing.model) await invoke("update_custom_model", { providerName: viewingProvider, modelId: editing.model.id, model: m });
      else await invoke("add_custom_model", { providerName: viewingProvider, model: m });
      setEditing({ open: false, model: null });
      await afterModelsChanged();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const removeModel = async (m: ModelRecord) => {
    try {
      await invoke("remove_custom_model", { providerName: viewingProvider, modelId: m.id });
      await afterModelsChanged();
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const probe = async () => {
    setOllamaModels(null);
    const names = await probeOllama(shellFetcher);
    setOllamaModels(names ?? []);
    if (names === null) message.warning("未检测到本地 Ollama 服务");
  };

  const models = customModels[viewingProvider] ?? [];
  const isOllama = viewingProvider === OLLAMA_PROVIDER.name;
  const packages = (preset?.packages ?? []).map((p) => p.baseUrl).filter((u): u is string => Boolean(u));

  return (
    <Modal open={open} title="自定义模型" width={820} footer={null} onCancel={onClose} destroyOnHidden>
      <div className="custom-model" id="custom-model-dialog">
        <ul className="custom-model-providers" id="custom-model-providers">
          {allProviders.map((p) => {
            const key = providerKey(p);
            return (
              <li key={key}>
                <button
                  type="button"
                  data-provider={key}
                  className={key === viewingProvider ? "custom-model-provider active" : "custom-model-provider"}
                  onClick={() => setViewingProvider(key)}
                >
                  <ModelIcon name={p.name} src={p.icon} size={22} />
                  <span>{p.name}</span>
                  {enabledProviders.includes(key) ? <span className="custom-model-on">已启用</span> : null}
                </button>
              </li>
            );
          })}
        </ul>
        <div className="custom-model-record" data-viewing={viewingProvider}>
          <div className="custom-model-head">
            <h3>{viewingProvider}</h3>
            <Switch
              id="custom-model-switch"
              checked={currentConfig.is_switch}
              onChange={(on) => void switchProvider(on)}
              checkedChildren="已启用"
              unCheckedChildren="未启用"
            />
          </div>
          <Form layout="vertical">
            <Form.Item label="接口地址">
              {packages.length > 0 ? (
                <Select
                  value={selectedPackage}
                  options={packages.map((u) => ({ value: u, label: u }))}
                  onChange={(u: string) => {
                    setSelectedPackage(u);
                    setCurrentConfig((c) => ({ ...c, baseUrl: u }));
                  }}
                />
              ) : (
                <Input
                  id="custom-model-base-url"
                  value={currentConfig.baseUrl}
                  placeholder="https://api.example.com/v1"
                  onChange={(e) => setCurrentConfig((c) => ({ ...c, baseUrl: e.target.value.trim() }))}
                />
              )}
            </Form.Item>
            <Form.Item label="API Key">
              <ApiKeyInput value={currentConfig.apiKey} onChange={(v) => setCurrentConfig((c) => ({ ...c, apiKey: v }))} />
            </Form.Item>
            <Space>
              <Button type="primary" id="custom-model-save" onClick={() => void saveClicked()}>
                保存
              </Button>
              <Button id="custom-model-test" loading={checking} onClick={() => void test()}>
                测试连接
              </Button>
              {isOllama ? (
                <Button id="custom-model-probe" onClick={() => void probe()}>
                  检测本地 Ollama
                </Button>
              ) : null}
              <span className="custom-model-check" id="custom-model-check">
                {checkText}
              </span>
            </Space>
          </Form>
          {isOllama && ollamaModels && ollamaModels.length > 0 ? (
            <ul className="custom-model-ollama">
              {ollamaModels.map((name) => (
                <li key={name}>
                  {name}
                  <Button size="small" disabled={models.some((m) => m.id === name)} onClick={() => void saveModel({ id: name, name })}>
                    添加
                  </Button>
                </li>
              ))}
            </ul>
          ) : null}
          <div className="custom-model-models-head">
            <h4>模型</h4>
            <Button icon={<PlusOutlined />} id="custom-model-add" onClick={() => setEditing({ open: true, model: null })}>
              添加模型
            </Button>
          </div>
          {models.length === 0 ? (
            <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description="暂无模型" />
          ) : (
            <ul className="custom-model-models" id="custom-model-models">
              {models.map((m) => (
                <li key={m.id} data-model={m.id}>
                  <span>{m.name || m.id}</span>
                  <span className="custom-model-id">{m.id}</span>
                  <Button type="text" size="small" aria-label="编辑" icon={<EditOutlined />} onClick={() => setEditing({ open: true, model: m })} />
                  <Button type="text" size="small" danger aria-label="删除" icon={<DeleteOutlined />} onClick={() => void removeModel(m)} />
                </li>
              ))}
            </ul>
          )}
        </div>
      </div>
      <ModelEditor
        open={editing.open}
        initial={editing.model}
        onSave={saveModel}
        onClose={() => setEditing({ open: false, model: null })}
      />
    </Modal>
  );
}
