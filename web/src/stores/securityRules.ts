// The eight built-in safety rules, in their order.
export type RiskLevel = "extreme" | "high" | "medium" | "low";

export interface SecurityRule {
  id: string;
  title: string;
  command: string;
  description: string;
  riskLevel: RiskLevel;
  enabled: boolean;
}

export const defaultSecurityItems: readonly SecurityRule[] = Object.freeze([
  { id: "1", title: "递归强制删除", command: "rm -rf", description: "用于删除文件或目录。若路径错误（如 /），会导致系统文件被永久清空且不可恢复。", riskLevel: "extreme", enabled: false },
  { id: "2", title: "磁盘格式化", command: "format", description: "清除指定驱动器（如 D 盘、E 盘）上的所有数据并重构文件系统。", riskLevel: "extreme", enabled: false },
  { id: "3", title: "静默删除 C 盘", command: "del /s /q C:\\", description: "在 Windows 下静默删除 C 盘文件。文档明确要求不要处理 C 盘文件。", riskLevel: "extreme", enabled: false },
  { id: "4", title: "注册表修改/删除", command: "reg delete", description: "修改 Windows 核心配置。误删会导致系统崩溃或软件无法运行。", riskLevel: "high", enabled: false },
  { id: "5", title: "系统关机或重启", command: "shutdown / reboot", description: "远程强制关闭或重启电脑，可能导致未保存的办公文档丢失。", riskLevel: "medium", enabled: true },
  { id: "6", title: "强制结束进程", command: "taskkill /f", description: "强制关闭正在运行的程序（如 CAD、浏览器），可能导致数据损坏。", riskLevel: "medium", enabled: true },
  { id: "7", title: "清空回收站", command: "清空回收站", description: "永久抹除已删除文件。文档核心原则明确要求不要清空回收站。", riskLevel: "low", enabled: false },
  { id: "8", title: "配置文件修改", command: "修改 .ini / .conf", description: "修改软件或系统配置文件。文档核心原则禁止执行修改 ini 文档任务。", riskLevel: "low", enabled: false },
] as SecurityRule[]);

/** The application's record of a rule, fields in this order. */
export function toSecurityItem(rule: SecurityRule) {
  return {
    id: rule.id,
    title: rule.title,
    command: rule.command,
    description: rule.description,
    risk_level: rule.riskLevel,
    enabled: rule.enabled,
  };
}
