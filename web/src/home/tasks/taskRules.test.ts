import { describe, expect, it } from "vitest";

import { describeTask, periodProblems, selectOptions, taskBody, taskForDialog, taskFromTemplate, newTask, type CronTask } from "./taskRules";

describe("the task description", () => {
  const cases = [
    { name: "daily, one time", period: { type: "daily", hours: [9], minutes: [0], weekdays: [] }, text: "每天 09:00 自动执行" },
    {
      name: "hours outer, minutes inner",
      period: { type: "workday", hours: [8, 18], minutes: [5, 30], weekdays: [] },
      text: "工作日 08:05 08:30 18:05 18:30 自动执行",
    },
    { name: "weekend", period: { type: "weekend", hours: [23], minutes: [59], weekdays: [] }, text: "周末 23:59 自动执行" },
    {
      name: "custom days in the given order",
      period: { type: "custom", hours: [7], minutes: [0], weekdays: ["mon", "wed", "sun"] },
      text: "周一、周三、周日 07:00 自动执行",
    },
    { name: "custom without days", period: { type: "custom", hours: [7], minutes: [0], weekdays: [] }, text: "自定义 07:00 自动执行" },
    { name: "no times", period: { type: "daily", hours: [], minutes: [0], weekdays: [] }, text: "每天 自动执行" },
  ];
  for (const c of cases) it(c.name, () => expect(describeTask({ period: c.period })).toBe(c.text));
});

describe("a template as a new task", () => {
  const cases = [
    {
      name: "texts become numbers",
      template: { taskName: "新闻", taskType: "agent", prompt: "p", icon: "📰", repeatCycle: "daily", hours: "9", minutes: "30" },
      period: { type: "daily", hours: [9], minutes: [30], weekdays: [] },
    },
    {
      name: "lists of texts and numbers",
      template: { taskName: "x", hours: ["8", 20], minutes: [0, "15"], weekdays: ["fri"], repeatCycle: "custom" },
      period: { type: "custom", hours: [8, 20], minutes: [0, 15], weekdays: ["fri"] },
    },
    {
      name: "out of range and not numbers are dropped; no valid minute keeps the default",
      template: { taskName: "x", hours: ["24", "abc", "-1", "7.5", "6"], minutes: "60" },
      period: { type: "daily", hours: [6], minutes: [0], weekdays: [] },
    },
    { name: "absent fields keep the default time", template: {}, period: { type: "daily", hours: [9], minutes: [0], weekdays: [] } },
    { name: "empty lists keep the default time", template: { hours: [], minutes: "" }, period: { type: "daily", hours: [9], minutes: [0], weekdays: [] } },
  ];
  for (const c of cases)
    it(c.name, () => {
      const task = taskFromTemplate(c.template);
      expect(task.period).toEqual(c.period);
      expect(task.enabled).toBe(true);
      expect(task.channel).toBe("console");
      expect(task.task_type).toBe(c.template.taskType ?? "agent");
      expect(task.name).toBe(c.template.taskName ?? "");
      expect(task.icon).toBe(c.template.icon ?? "");
    });
});

describe("a period that could never run", () => {
  const cases = [
    { name: "an hour and a minute", period: { type: "daily", hours: [9], minutes: [0], weekdays: [] }, problems: [] },
    { name: "no hour", period: { type: "daily", hours: [], minutes: [0], weekdays: [] }, problems: ["hours"] },
    { name: "no minute", period: { type: "workday", hours: [9], minutes: [], weekdays: [] }, problems: ["minutes"] },
    { name: "neither", period: { type: "weekend", hours: [], minutes: [], weekdays: [] }, problems: ["hours", "minutes"] },
    { name: "custom without a weekday", period: { type: "custom", hours: [9], minutes: [0], weekdays: [] }, problems: ["weekdays"] },
    { name: "custom with an unknown weekday only", period: { type: "custom", hours: [9], minutes: [0], weekdays: ["someday"] }, problems: ["weekdays"] },
    { name: "custom with a weekday", period: { type: "custom", hours: [9], minutes: [0], weekdays: ["sat"] }, problems: [] },
    { name: "a weekday is not needed for other cycles", period: { type: "daily", hours: [9], minutes: [0], weekdays: [] }, problems: [] },
  ];
  for (const c of cases)
    it(c.name, () => {
      const problems = periodProblems(c.period);
      expect(Object.keys(problems).sort()).toEqual(c.problems);
      for (const text of Object.values(problems)) expect(text).toMatch(/^请/);
    });

  it("a template without a valid time gives a period that can run", () => {
    expect(periodProblems(taskFromTemplate({ hours: "abc", minutes: [] }).period)).toEqual({});
  });
});

describe("what is sent and edited", () => {
  const listed: CronTask = { ...newTask(), id: "task-1", name: "n", state: { last_run: null } };

  it("the dialog edits the task without its run state", () => {
    const edited = taskForDialog(listed);
    expect(edited).not.toHaveProperty("state");
    expect(edited.id).toBe("task-1");
  });

  it("the body carries neither id nor state", () => {
    const body = taskBody({ ...listed, enabled: false });
    expect(body).not.toHaveProperty("id");
    expect(body).not.toHaveProperty("state");
    expect(body).toMatchObject({ name: "n", enabled: false, period: listed.period });
  });

  it("a new task starts with the defaults", () => {
    expect(newTask()).toEqual({
      name: "",
      enabled: true,
      task_type: "agent",
      prompt: "",
      icon: "",
      period: { type: "daily", hours: [9], minutes: [0], weekdays: ["mon"] },
      channel: "console",
    });
  });
});

describe("selects of one list exclude each other", () => {
  const all = [0, 1, 2, 3];
  const cases = [
    { name: "others' values are not offered", chosen: [1, 3], index: 0, offered: [0, 1, 2] },
    { name: "an empty select offers what is free", chosen: [1, undefined], index: 1, offered: [0, 2, 3] },
    { name: "a single select offers all", chosen: [2], index: 0, offered: [0, 1, 2, 3] },
  ];
  for (const c of cases) it(c.name, () => expect(selectOptions(all, c.chosen, c.index)).toEqual(c.offered));
});
