// "个人中心": the account (mobile, log-out) and the system settings (update
// check with its dialog, start with the system, the workspace folder).
import { RightOutlined } from "@ant-design/icons";
import { App, Button, Switch } from "antd";
import { useCallback, useEffect, useState } from "react";

import { invoke, listen } from "../../shell";
import { cloudClient } from "../../services/cloudClient";
import { clearLogin } from "../../services/login";
import { pageStore } from "../../services/pageStore";
import { useUserStore } from "../../stores/useUserStore";
import { logOut, OUTCOME_DIALOGS } from "./logout";
import { UpdateDialog } from "./UpdateDialog";
import { checkFailureText, showsDot, switchFailureText, updateRecord, type UpdateRecord } from "./updateRules";

async function storedAutoStart(): Promise<boolean | undefined> {
  const v = await pageStore.get<unknown>("auto_start").catch(() => undefined);
  return typeof v === "boolean" ? v : undefined;
}

export function SettingsView() {
  const { modal } = App.useApp();
  const mobile = useUserStore((s) => s.userInfo.mobile);
  const [autoStart, setAutoStart] = useState(true);
  const [switching, setSwitching] = useState(false);
  const [dot, setDot] = useState(false);
  const [record, setRecord] = useState<UpdateRecord | undefined>();
  const [dialogOpen, setDialogOpen] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [checking, setChecking] = useState(false);
  const [progress, setProgress] = useState<unknown>(0);

  useEffect(() => {
    let gone = false;
    void storedAutoStart().then((v) => !gone && setAutoStart(v ?? true));
    void pageStore
      .get<unknown>("update_info")
      .catch(() => undefined)
      .then((stored) => {
        if (gone) return;
        const r = updateRecord(stored);
        setRecord(r);
        setDot(showsDot(r));
      });
    // The application addresses the progress to a label no window has; this
    // listener takes every emit of the event.
    const unlisten = listen<unknown>("update_progress", (e) => setProgress(e.payload)).catch(() => undefined);
    return () => {
      gone = true;
      // The window may be going away with its listeners: nothing is left to remove then.
      void unlisten.then((stop) => stop?.()).catch(() => undefined);
    };
  }, []);

  const switchAutoStart = useCallback(async () => {
    setSwitching(true);
    try {
      const on = await invoke<boolean>("switch_auto_start");
      setAutoStart(Boolean(on));
      const stored = await storedAutoStart();
      if (stored !== undefined) setAutoStart(stored);
    } catch (e) {
      console.error("切换自动启动失败:", e);
      setAutoStart((await storedAutoStart()) ?? false);
      modal.error({ title: "操作失败", content: switchFailureText(e), okText: "确定" });
    } finally {
      setSwitching(false);
    }
  }, [modal]);

  const checkUpdate = useCallback(async () => {
    setChecking(true);
    try {
      await invoke("check_update");
      const r = updateRecord(await pageStore.get<unknown>("update_info"));
      if (r?.version) {
        setRecord(r);
        setDot(showsDot(r));
        setDialogOpen(true);
      } else {
        modal.info({ title: "检查更新", content: "当前已是最新版本", okText: "确定" });
      }
    } catch (e) {
      console.error("检查更新失败:", e);
      modal.error({ title: "检查更新失败", content: checkFailureText(e), okText: "确定" });
    } finally {
      setChecking(false);
    }
  }, [modal]);

  const update = useCallback(async () => {
    setUpdating(true);
    setProgress(0);
    try {
      // On success the application installs and restarts: nothing follows here.
      await invoke("download_and_install_update");
    } catch (e) {
      console.error("更新失败:", e);
      setUpdating(false);
      modal.error({ title: "更新失败", content: "更新过程中出现错误，请稍后重试", okText: "确定" });
    }
  }, [modal]);

  const confirmLogout = () => {
    modal.confirm({
      title: "退出登录",
      content: "确定要退出当前账号吗？",
      okText: "退出登录",
      okButtonProps: { danger: true, id: "logout-confirm" },
      cancelText: "取消",
      onOk: async () => {
        const outcome = await logOut({
          logout: () => cloudClient.logout({ body: { timestamp: Date.now() } }),
          clearLogin,
          restart: () => invoke("app_restart"),
          logError: (text, e) => console.error(text, e),
        });
        const dialog = OUTCOME_DIALOGS[outcome];
        if (dialog) modal.error({ ...dialog, okText: "确定" });
      },
    });
  };

  return (
    <div className="home-page" id="settings-view">
      <div className="home-page-inner">
        <h1 className="home-page-title">个人中心</h1>
        <div className="home-card-heading">账号设置</div>
        <div className="home-card">
          <div className="home-row">
            <span className="home-row-label">手机号</span>
            <span className="home-row-value" id="settings-mobile">
              {typeof mobile === "string" && mobile ? mobile : "未绑定"}
            </span>
          </div>
          <div className="home-row">
            <span className="home-row-label">退出登录</span>
            <Button id="settings-logout" danger onClick={confirmLogout}>
              退出登录
            </Button>
          </div>
        </div>
        <div className="home-card-heading">系统设置</div>
        <div className="home-card">
          <div className="home-row">
            <span className="home-row-label">
              检查更新
              {dot && <span className="home-dot" id="settings-update-dot" />}
            </span>
            <Button id="settings-check-update" loading={checking} onClick={() => void checkUpdate()}>
              检查更新
            </Button>
          </div>
          <div className="home-row">
            <span className="home-row-label">开机自动启动</span>
            <Switch id="settings-auto-start" checked={autoStart} loading={switching} onChange={() => void switchAutoStart()} />
          </div>
          <div className="home-row">
            <span className="home-row-label">打开工作空间</span>
            <Button
              id="settings-open-workspace"
              icon={<RightOutlined />}
              iconPlacement="end"
              onClick={() => void invoke("open_workspace").catch(() => undefined)}
            >
              打开
            </Button>
          </div>
        </div>
      </div>
      <UpdateDialog
        record={record}
        open={dialogOpen}
        updating={updating}
        progress={progress}
        onClose={() => setDialogOpen(false)}
        onUpdate={() => void update()}
      />
    </div>
  );
}
