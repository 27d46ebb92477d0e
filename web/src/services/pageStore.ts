// The page store over the application's key-value file "store.json".
import { invokePlugin } from "../shell";

export const STORE_FILE = "store.json";

let opening: Promise<number> | null = null;

function open(): Promise<number> {
  if (!opening) {
    opening = invokePlugin<number>("store", "load", { path: STORE_FILE, options: { defaults: {}, autoSave: true } });
    // A failed open is tried again by the next call.
    opening.catch(() => (opening = null));
  }
  return opening;
}

export const pageStore = {
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const rid = await open();
    const [value, exists] = await invokePlugin<[T, boolean]>("store", "get", { rid, key });
    return exists ? value : undefined;
  },
  async set(key: string, value: unknown): Promise<void> {
    const rid = await open();
    await invokePlugin("store", "set", { rid, key, value });
  },
  async has(key: string): Promise<boolean> {
    const rid = await open();
    return invokePlugin<boolean>("store", "has", { rid, key });
  },
  async delete(key: string): Promise<boolean> {
    const rid = await open();
    return invokePlugin<boolean>("store", "delete", { rid, key });
  },
  /** Writes the file now (auto-save writes after each change, but not before the caller goes on). */
  async save(): Promise<void> {
    const rid = await open();
    await invokePlugin("store", "save", { rid });
  },
};

/** Opens the file as the module loads, so the first call finds it open. */
export function openPageStore(): Promise<void> {
  return open().then(() => undefined);
}

/** For tests: forget the open handle. */
export function resetPageStoreForTests(): void {
  opening = null;
}
