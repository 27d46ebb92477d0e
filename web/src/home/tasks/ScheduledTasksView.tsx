// Scheduled tasks: the agent service's tasks, their switch and menu, the
// cloud's templates and the task dialog.
import { MoreOutlined, PlusOutlined } from "@ant-design/icons";
import { App, Button, Dropdown, Skeleton, Switch, Tag } from "antd";
import { useCallback, useEffect, useState } from "react";

import { cloudClient } from "../../services/cloudClient";
import { zoduzApi } from "../../services/zoduz";
import { failureText } from "../remote/remoteRules";
import { TaskDialog } from "./TaskDialog";
import { describeTask, errorDetail, newTask, taskBody, taskForDialog, taskFromTemplate, type CronTask, type TaskTemplate } from "./taskRules";
import "./tasks.css";

type Templates = { state: "loading" } | { state: "failed"; text: string } | { state: "ready"; list: TaskTemplate[] };

export default function ScheduledTasksView() {
  const { message, modal } = App.useApp();
  const [tasks, setTasks] = useState<CronTask[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [editing, setEditing] = useState<CronTask | null>(null);
  const [templates, setTemplates] = useState<Templates>({ state: "loading" });

  const load = useCallback(async () => {
    try {
      const list = await zoduzApi.listCronTasks();
      setTasks(Array.isArray(list) ? (list as CronTask[]) : []);
    } catch {
      void message.error("获取任务列表失败，请稍后重试");
    } finally {
      setLoaded(true);
    }
  }, [message]);

  const loadTemplates = useCallback(async () => {
    setTemplates({ state: "loading" });
    try {
      const { data } = await cloudClient.cronTaskDispatch();
      setTemplates({ state: "ready", list: Array.isArray(data?.data) ? (data.data as TaskTemplate[]) : [] });
    } catch (e) {
      setTemplates({ state: "failed", text: failureText(e, "获取模版列表失败，请稍后重试") });
    }
  }, []);

  useEffect(() => {
    void load();
    void loadTemplates();
  }, [load, loadTemplates]);

  const mark = (id: string, on: boolean) =>
    setBusy((b) => {
      const next = new Set(b);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  const toggle = async (task: CronTask, enabled: boolean) => {
    if (!task.id) return;
    mark(task.id, true);
    try {
      // The service takes the task without its id and run state.
      await zoduzApi.updateCronTask(task.id, taskBody({ ...task, enabled }));
      await load();
    } catch (e) {
      void message.error(errorDetail(e) ?? "保存任务失败，请稍后重试");
    } finally {
      mark(task.id, false);
    }
  };

  const save = async (task: CronTask): Promise<boolean> => {
    try {
      if (task.id) {
        await zoduzApi.updateCronTask(task.id, taskBody(task));
        void message.success("定时任务更新成功");
      } else {
        await zoduzApi.createCronTask(taskBody(task));
        void message.success("定时任务设定成功");
      }
      setEditing(null);
      await load();
      return true;
    } catch (e) {
      void message.error(errorDetail(e) ?? "保存任务失败，请稍后重试");
      return false;
    }
  };

  const runNow = async (id: string) => {
    try {
      await zoduzApi.runCronJob(id);
      void message.success("任务已触发");
    } catch (e) {
      void message.error(errorDetail(e) ?? "任务触发失败");
    }
  };

  const remove = (id: string) =>
    modal.confirm({
      title: "确定删除该定时任务？",
      content: "删除后将无法定时执行该任务，下次启用需重新添加。",
      okText: "确认删除",
      okButtonProps: { danger: true, className: "task-delete-ok" },
      cancelText: "取消",
      onOk: async () => {
        try {
          await zoduzApi.deleteCronTask(id);
        } catch (e) {
          void message.error(errorDetail(e) ?? "删除任务失败，请稍后重试");
        }
        await load();
      },
    });

  const edit = (task: CronTask) => setEditing(taskForDialog(task));

  return (
    <div className="home-page" id="scheduled-tasks-view">
      <div className="home-page-inner">
        <h1 className="home-page-title">定时任务</h1>

        <div className="tasks-section-head">
          <h2>我的任务</h2>
          {tasks.length > 0 && (
            <Button type="primary" icon={<PlusOutlined />} className="task-new" onClick={() => setEditing(newTask())}>
              新建任务
            </Button>
          )}
        </div>
        {loaded && tasks.length === 0 ? (
          <div className="tasks-empty">
            <p>暂无定时任务</p>
            <Button type="primary" icon={<PlusOutlined />} className="task-new" onClick={() => setEditing(newTask())}>
              新建任务
            </Button>
          </div>
        ) : (
          <div className="task-list">
            {tasks.map((t) => (
              <div className="task-row" key={t.id} data-task={t.id} onClick={() => edit(t)}>
                <span className="task-icon">{t.icon || "⏰"}</span>
                <div className="task-body">
                  <div className="task-title">
                    {t.name}
                    <Tag className="task-status" color={t.enabled ? "processing" : "default"}>
                      {t.enabled ? "运行中" : "已暂停"}
                    </Tag>
                  </div>
                  <div className="task-description">{describeTask(t)}</div>
                </div>
                <span onClick={(e) => e.stopPropagation()} className="task-controls">
                  <Switch
                    className="task-switch"
                    checked={t.enabled}
                    loading={t.id ? busy.has(t.id) : false}
                    onChange={(on) => void toggle(t, on)}
                  />
                  <Dropdown
                    trigger={["click"]}
                    menu={{
                      items: [
                        { key: "run", label: "立即执行" },
                        { key: "edit", label: "编辑" },
                        { key: "delete", label: "删除", danger: true },
                      ],
                      onClick: ({ key }) => {
                        if (!t.id) return;
                        if (key === "run") void runNow(t.id);
                        else if (key === "edit") edit(t);
                        else remove(t.id);
                      },
                    }}
                  >
                    <Button type="text" className="task-menu" icon={<MoreOutlined />} />
                  </Dropdown>
                </span>
              </div>
            ))}
          </div>
        )}

        <div className="tasks-section-head">
          <h2>定时任务模板</h2>
        </div>
        {templates.state === "loading" && (
          <div className="template-grid">
            {[0, 1, 2, 3].map((i) => (
              <div className="template-card" key={i}>
                <Skeleton active paragraph={{ rows: 2 }} title={false} />
              </div>
            ))}
          </div>
        )}
        {templates.state === "failed" && (
          <div className="tasks-empty templates-failed">
            <strong>请求异常</strong>
            <p>{templates.text}</p>
            <Button onClick={() => void loadTemplates()}>刷新重试</Button>
          </div>
        )}
        {templates.state === "ready" && templates.list.length === 0 && (
          <div className="tasks-empty">
            <strong>暂无定时任务模版</strong>
            <p>我们正在补充中，请过阵子再来看看吧</p>
          </div>
        )}
        {templates.state === "ready" && templates.list.length > 0 && (
          <div className="template-grid">
            {templates.list.map((t, i) => (
              <button
                type="button"
                className="template-card"
                key={String(t.id ?? i)}
                data-template={String(t.id ?? i)}
                onClick={() => setEditing(taskFromTemplate(t))}
              >
                <span className="task-icon">{t.icon || "⏰"}</span>
                <strong>{t.taskName}</strong>
                <span className="template-description">{t.description}</span>
              </button>
            ))}
          </div>
        )}
      </div>
      {editing && <TaskDialog task={editing} onSave={save} onClose={() => setEditing(null)} />}
    </div>
  );
}
