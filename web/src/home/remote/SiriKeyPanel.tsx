// The Siri control key, read-only, with copy and reset (after a confirmation).
import { App, Button, Input, Space } from "antd";

import { useSiriKey } from "./useSiriKey";

export function SiriKeyPanel() {
  const { modal, message } = App.useApp();
  const { key, copy, refresh, refreshing } = useSiriKey();
  const confirmReset = () =>
    modal.confirm({
      title: "确认重置控制密钥",
      content: "重置后，之前的控制密钥将立即失效，所有使用该密钥的设备都需要重新配置。",
      okText: "确认重置",
      okButtonProps: { danger: true, className: "siri-reset-ok" },
      cancelText: "取消",
      onOk: () => refresh().catch(() => void message.error("重置密钥失败，请稍后重试")),
    });
  return (
    <div className="siri-key">
      <Input className="siri-key-value" readOnly value={key} placeholder="暂未生成密钥" />
      <Space>
        <Button className="siri-copy" onClick={() => void copy()} disabled={!key}>
          复制密钥
        </Button>
        <Button className="siri-reset" onClick={confirmReset} loading={refreshing}>
          重置密钥
        </Button>
      </Space>
    </div>
  );
}
