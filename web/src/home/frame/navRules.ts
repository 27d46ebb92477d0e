// Which navigation entry is lit for a path, and which entries are offered.

export interface NavEntry {
  key: string;
  label: string;
  route: string;
}

const ENTRIES: readonly NavEntry[] = [
  { key: "new-task", label: "新任务", route: "/ai-chat" },
  { key: "remote-control", label: "远程控制", route: "/remote-control" },
  { key: "skills", label: "技能配置", route: "/skills" },
  { key: "permissions", label: "权限管理", route: "/permissions" },
  { key: "scheduled-tasks", label: "定时任务", route: "/scheduled-tasks" },
];

const OFFICE_ENTRY: NavEntry = { key: "office", label: "roza", route: "/office" };

export const SETTINGS_ROUTE = "/settings";

/** The entries in their order; the office one only while the cloud's switch is "1". */
export function navEntries(sixMinistriesSwitch: string): NavEntry[] {
  return sixMinistriesSwitch === "1" ? [...ENTRIES, OFFICE_ENTRY] : [...ENTRIES];
}

/** "新任务" also stands for the index path; every other entry for the paths under its route. */
export function isActive(route: string, path: string): boolean {
  if (route === "/ai-chat" && path === "/") return true;
  return path.startsWith(route);
}

/** The chat view is created once and only shown on its own paths. */
export function showsChat(path: string): boolean {
  return path === "/" || path.startsWith("/ai-chat");
}

/** The routes that only lead elsewhere, the history entry replaced. */
export const REDIRECTS: Readonly<Record<string, string>> = {
  "/": "/ai-chat",
  "/wechat": "/remote-control/wechat",
  "/dingtalk": "/remote-control/dingtalk",
  "/feishu": "/remote-control/feishu",
  "/siri": "/remote-control/siri",
  "/security": "/permissions",
};
