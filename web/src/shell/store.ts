import { invokePlugin } from "./core";

export interface StoreOptions {
  /** Values a fresh file starts with. */
  defaults?: Record<string, unknown>;
  /** Write the file after every change. */
  autoSave?: boolean;
}

/** One key-value file of the shell's store facility, opened by path. */
export class Store {
  private constructor(readonly rid: number, readonly path: string) {}

  static async load(path: string, options: StoreOptions = { defaults: {}, autoSave: true }): Promise<Store> {
    const rid = await invokePlugin<number>("store", "load", { path, options });
    return new Store(rid, path);
  }

  /** An already open file, or null when this page has not opened it. */
  static async get(path: string): Promise<Store | null> {
    const rid = await invokePlugin<number | null>("store", "get_store", { path });
    return rid === null ? null : new Store(rid, path);
  }

  /** The value, or undefined when the key is absent. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const [value, exists] = await invokePlugin<[T, boolean]>("store", "get", { rid: this.rid, key });
    return exists ? value : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    await invokePlugin("store", "set", { rid: this.rid, key, value });
  }

  has(key: string): Promise<boolean> {
    return invokePlugin<boolean>("store", "has", { rid: this.rid, key });
  }

  delete(key: string): Promise<boolean> {
    return invokePlugin<boolean>("store", "delete", { rid: this.rid, key });
  }

  keys(): Promise<string[]> {
    return invokePlugin<string[]>("store", "keys", { rid: this.rid });
  }

  values<T = unknown>(): Promise<T[]> {
    return invokePlugin<T[]>("store", "values", { rid: this.rid });
  }

  entries<T = unknown>(): Promise<[string, T][]> {
    return invokePlugin<[string, T][]>("store", "entries", { rid: this.rid });
  }

  length(): Promise<number> {
    return invokePlugin<number>("store", "length", { rid: this.rid });
  }

  async clear(): Promise<void> {
    await invokePlugin("store", "clear", { rid: this.rid });
  }

  async reset(): Promise<void> {
    await invokePlugin("store", "reset", { rid: this.rid });
  }

  async reload(): Promise<void> {
    await invokePlugin("store", "reload", { rid: this.rid });
  }

  async save(): Promise<void> {
    await invokePlugin("store", "save", { rid: this.rid });
  }
}
