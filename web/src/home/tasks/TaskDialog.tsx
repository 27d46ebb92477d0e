// The dialog that creates or edits a scheduled task.
import { Checkbox, Form, Input, Modal, Radio, Select } from "antd";
import { useEffect, useMemo, useState } from "react";

import { useChannelConfigStore } from "../../stores/useChannelConfigStore";
import { EmojiPicker } from "./EmojiPicker";
import { NumberSelects } from "./NumberSelects";
import {
  HOURS,
  MINUTES,
  PERIOD_LABELS,
  WEEKDAYS,
  hourLabel,
  minuteLabel,
  newTask,
  periodProblems,
  type CronTask,
  type PeriodField,
  type TaskPeriod,
} from "./taskRules";

const DIALOG_WIDTH = 640;

interface Fields {
  task_type: string;
  name: string;
  icon: string;
  periodType: string;
  weekdays: string[];
  hours: (number | undefined)[];
  minutes: (number | undefined)[];
  prompt: string;
  channel: string;
}

function fieldsOf(task: CronTask): Fields {
  return {
    task_type: task.task_type,
    name: task.name,
    icon: task.icon,
    periodType: String(task.period?.type ?? "daily"),
    weekdays: (task.period?.weekdays ?? []).map(String),
    hours: task.period?.hours ?? [],
    minutes: task.period?.minutes ?? [],
    prompt: task.prompt,
    channel: task.channel,
  };
}

const chosen = (list: (number | undefined)[] | undefined) => (list ?? []).filter((n): n is number => typeof n === "number");

function periodOf(v: Partial<Fields>, fallback: TaskPeriod): TaskPeriod {
  return {
    ...fallback,
    type: v.periodType ?? fallback.type,
    hours: chosen(v.hours),
    minutes: chosen(v.minutes),
    weekdays: v.weekdays ?? fallback.weekdays,
  };
}

export function TaskDialog({
  task,
  onSave,
  onClose,
}: {
  /** The task to edit, or a new one (without `id`). */
  task: CronTask;
  onSave: (task: CronTask) => Promise<boolean>;
  onClose: () => void;
}) {
  const [form] = Form.useForm<Fields>();
  const [saving, setSaving] = useState(false);
  const channelConfig = useChannelConfigStore((s) => s.channelConfig);
  const getChannelConfig = useChannelConfigStore((s) => s.getChannelConfig);
  // The new-task defaults overlaid by the given task.
  const start = useMemo<CronTask>(() => ({ ...newTask(), ...task, period: { ...newTask().period, ...task.period } }), [task]);
  const taskType = Form.useWatch("task_type", form) ?? start.task_type;
  const periodType = Form.useWatch("periodType", form) ?? start.period.type;

  useEffect(() => {
    void getChannelConfig();
  }, [getChannelConfig]);

  // A task that could never run is refused here rather than saved as set up.
  const periodRule = (field: PeriodField) => ({
    validator: async () => {
      const problem = periodProblems(periodOf(form.getFieldsValue(true) as Partial<Fields>, start.period))[field];
      if (problem) throw new Error(problem);
    },
  });

  const channels = Object.entries(channelConfig ?? {}).map(([key, entry]) => ({ value: key, label: entry.label }));

  const save = async () => {
    let v: Fields;
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    // The weekday choice is only mounted for "custom"; otherwise the task keeps its own.
    const out: CronTask = {
      ...start,
      name: v.name,
      icon: v.icon,
      task_type: v.task_type,
      prompt: v.prompt ?? "",
      channel: v.channel,
      period: periodOf(v, start.period),
    };
    setSaving(true);
    try {
      await onSave(out);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      open
      title={task.id ? "编辑定时任务" : "添加定时任务"}
      width={DIALOG_WIDTH}
      okText="保存任务"
      cancelText="取消"
      okButtonProps={{ className: "task-save" }}
      confirmLoading={saving}
      onOk={() => void save()}
      onCancel={onClose}
      className="task-dialog"
    >
      <Form form={form} layout="vertical" initialValues={fieldsOf(start)} requiredMark>
        <Form.Item name="task_type" label="任务类型">
          <Radio.Group
            className="task-type"
            options={[
              { value: "agent", label: "Agent 任务" },
              { value: "text", label: "提醒事项" },
            ]}
          />
        </Form.Item>
        <Form.Item name="name" label="任务名称" rules={[{ required: true, message: "请输入任务名称" }]}>
          <Input className="task-name" placeholder="给任务起个名字" />
        </Form.Item>
        <Form.Item name="icon" label="Emoji" rules={[{ required: true, message: "请选择Emoji" }]}>
          <EmojiPicker />
        </Form.Item>
        <Form.Item label="执行频率" required>
          <div className="task-period">
            <Form.Item name="periodType" label="重复周期" noStyle>
              <Select
                className="task-cycle"
                style={{ width: 140 }}
                options={Object.entries(PERIOD_LABELS).map(([value, label]) => ({ value, label }))}
              />
            </Form.Item>
            {periodType === "custom" && (
              <Form.Item name="weekdays" noStyle rules={[periodRule("weekdays")]}>
                <Checkbox.Group className="task-weekdays" options={WEEKDAYS.map((w) => ({ value: w.key, label: w.label }))} />
              </Form.Item>
            )}
          </div>
        </Form.Item>
        <Form.Item name="hours" label="小时" rules={[periodRule("hours")]}>
          <NumberSelects all={HOURS} label={hourLabel} name="hours" />
        </Form.Item>
        <Form.Item name="minutes" label="分钟" rules={[periodRule("minutes")]}>
          <NumberSelects all={MINUTES} label={minuteLabel} name="minutes" />
        </Form.Item>
        <Form.Item name="prompt" label={taskType === "text" ? "提醒内容" : "提示词"}>
          <Input.TextArea
            className="task-prompt"
            rows={4}
            placeholder={taskType === "text" ? "描述你希望定时向你提醒的内容" : "描述你希望 AI 定时执行的任务内容"}
          />
        </Form.Item>
        <Form.Item
          name="channel"
          label="推送渠道"
          rules={[{ required: true, message: "请选择推送渠道" }]}
          extra="可以在左侧「远程控制」内设置更多渠道"
        >
          <Select className="task-channel" options={channels} />
        </Form.Item>
      </Form>
    </Modal>
  );
}
