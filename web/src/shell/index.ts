// Typed client of the shell for our pages.
export { hasShell, currentLabel, shell, ShellUnavailableError, type KestroGlobal } from "./global";
export type { PageSettings } from "./settings";
export { invoke, invokePlugin, pluginKey, type InvokeArgs } from "./core";
export { listen, once, emit, emitTo, type EventTarget, type ShellEvent, type UnlistenFn } from "./event";
export { Store, type StoreOptions } from "./store";
export { ShellWindow, getCurrentWindow, windowByLabel, getAllWindowLabels } from "./window";
export { shellFetch, splitBodyChunk, ShellFetchRefusedError, type ShellFetchInit } from "./http";
export * as fs from "./fs";
export * as opener from "./opener";
export * as log from "./log";
export * as os from "./os";
export * as app from "./app";
export * as path from "./path";
