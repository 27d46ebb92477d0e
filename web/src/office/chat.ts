// The edict box and the reply panel: one instruction at a time, its reply
// streamed in and rendered from Markdown, the chat list kept and saved.
import type { DynamicsList } from "./dynamics";
import { MAX_CHAT_HISTORY, pushCapped, replySummary, type ChatRecord } from "./rules";
import { postChat, saveList } from "./server";
import { LineSplitter, RenderThrottle, ReplyCollector } from "./stream";

export interface ChatParts {
  input: HTMLTextAreaElement;
  button: HTMLButtonElement;
  panel: HTMLElement;
  dynamics: DynamicsList;
  render(markdown: string): string;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class EdictChat {
  records: ChatRecord[] = [];
  private sending = false;

  constructor(private readonly parts: ChatParts) {}

  showPanel(): void {
    this.parts.panel.hidden = false;
    this.scrollPanel();
  }

  hidePanel(): void {
    this.parts.panel.hidden = true;
  }

  /** Renders stored records into the panel (at load). */
  renderRecords(): void {
    const { panel } = this.parts;
    panel.replaceChildren();
    for (const record of this.records) {
      const turn = this.appendTurn(typeof record?.question === "string" ? record.question : "");
      turn.reply.innerHTML = this.parts.render(typeof record?.answer === "string" ? record.answer : "");
      turn.cursor.remove();
    }
    this.showPanel();
  }

  async send(): Promise<void> {
    const { input, button, dynamics } = this.parts;
    const question = input.value.trim();
    if (question === "") {
      input.focus();
      return;
    }
    if (this.sending) return;
    this.sending = true;
    input.disabled = true;
    button.disabled = true;

    dynamics.add("皇帝", `下旨：${question}`);
    input.value = "";
    this.parts.panel.querySelectorAll(".cursor").forEach((c) => c.remove());
    const turn = this.appendTurn(question);
    this.showPanel();

    const collector = new ReplyCollector();
    const draw = () => {
      turn.reply.innerHTML = this.parts.render(collector.text);
      this.scrollPanel();
    };
    const throttle = new RenderThrottle(draw, 80);
    try {
      const response = await postChat(question);
      if (!response.body) throw new Error("empty reply stream");
      const reader = response.body.getReader();
      const decoder = new TextDecoder("utf-8");
      const lines = new LineSplitter();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        if (collector.takeLines(lines.push(decoder.decode(value, { stream: true })))) throttle.grew();
      }
      // Whatever the decoder still holds belongs to the unfinished last line.
      lines.push(decoder.decode());
      throttle.cancel();
      if (collector.text !== "") draw();
      turn.cursor.remove();
      if (collector.text !== "") {
        dynamics.add("🎩", replySummary(collector.text));
        pushCapped(this.records, { question, answer: collector.text, time: Date.now() }, MAX_CHAT_HISTORY);
        saveList("/api/chat-history", this.records).catch((e: unknown) => console.error("[Office] 保存对话记录失败:", e));
      }
    } catch (e) {
      throttle.cancel();
      console.error("[Office] 流式请求失败:", e);
      dynamics.add("系统", `圣旨回复失败：${message(e)}`);
      turn.cursor.remove();
      const failure = document.createElement("div");
      failure.className = "failure";
      failure.textContent = `回复失败: ${message(e)}`;
      turn.root.append(failure);
    } finally {
      this.sending = false;
      input.disabled = false;
      button.disabled = false;
      input.focus();
    }
  }

  private appendTurn(question: string) {
    const { panel } = this.parts;
    if (panel.querySelector(".turn")) panel.append(document.createElement("hr"));
    const root = document.createElement("div");
    root.className = "turn";
    const asked = document.createElement("div");
    asked.className = "question";
    asked.textContent = `📜 圣旨：${question}`;
    const label = document.createElement("div");
    label.textContent = "🎩：";
    const reply = document.createElement("div");
    reply.className = "reply";
    const cursor = document.createElement("span");
    cursor.className = "cursor";
    cursor.textContent = "▌";
    root.append(asked, label, reply, cursor);
    panel.append(root);
    return { root, reply, cursor };
  }

  private scrollPanel(): void {
    const { panel } = this.parts;
    panel.scrollTop = panel.scrollHeight;
  }
}
