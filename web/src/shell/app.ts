import { invokePlugin } from "./core";

export const getName = () => invokePlugin<string>("app", "name");
export const getVersion = () => invokePlugin<string>("app", "version");
export const getIdentifier = () => invokePlugin<string>("app", "identifier");
/** Version of the window shell itself (not of the application). */
export const getShellVersion = () => invokePlugin<string>("app", "shell_version");
export const getBundleType = () => invokePlugin<string>("app", "bundle_type");
