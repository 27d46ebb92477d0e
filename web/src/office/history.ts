// The page's two lists as the office server keeps them. Each save posts a
// whole list and replaces the stored one, so nothing is saved before the
// stored lists are known; a load that fails is tried again (the page asks
// after each answered status poll) until one succeeds.
import type { OfficeServer } from "./server";

export class StoredHistory {
  private state: "waiting" | "loading" | "loaded" = "waiting";

  constructor(
    private readonly server: Pick<OfficeServer, "fetchPersistence">,
    /** Takes the stored lists; saves are allowed from here on. */
    private readonly adopt: (stored: Record<string, unknown>) => void,
  ) {}

  get loaded(): boolean {
    return this.state === "loaded";
  }

  /** Loads the stored lists unless they are loaded or on their way. */
  async load(): Promise<void> {
    if (this.state !== "waiting") return;
    this.state = "loading";
    let stored: Record<string, unknown>;
    try {
      stored = await this.server.fetchPersistence();
    } catch (e) {
      this.state = "waiting";
      console.error("[Office] 加载历史记录失败:", e);
      return;
    }
    this.state = "loaded";
    this.adopt(stored);
  }
}
