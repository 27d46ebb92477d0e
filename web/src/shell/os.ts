import { invokePlugin } from "./core";

export const platform = () => invokePlugin<string>("os", "platform");
export const arch = () => invokePlugin<string>("os", "arch");
export const family = () => invokePlugin<string>("os", "family");
export const osType = () => invokePlugin<string>("os", "os_type");
export const version = () => invokePlugin<string>("os", "version");
export const locale = () => invokePlugin<string | null>("os", "locale");
export const exeExtension = () => invokePlugin<string>("os", "exe_extension");
