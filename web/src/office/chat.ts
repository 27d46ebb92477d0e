// The edict box and the reply panel: one instruction at a time, its reply
// streamed in and rendered from Markdown, the chat list kept and saved.
// Stored replies are drawn as Markdown only once they scroll into view, so
// a page load renders what it shows and nothing more.
import type { DynamicsList } from "./dynamics";
import { CUT_MARK, fitForSave } from "./fit";
import { paintReply, type DrawReply, type ReplyDrawing } from "./replies";
import { adoptPersisted, MAX_CHAT_HISTORY, pushCapped, replySummary, type ChatRecord } from "./rules";
import { SAVE_BODY_BUDGET, type OfficeServer } from "./server";
import { LineSplitter } from "../services/eventStream";
import { StallWatch } from "../services/stallWatch";
import { LiveDrawing, MAX_LINE_UNITS, MAX_REPLY_UNITS, ReplyCollector, type FrameRequest } from "./stream";

/**
 * A reply stream that brings nothing new for this long ends its turn as a
 * failure, so a stalled agent never keeps the instruction box disabled. The
 * agent may work a while between two pieces of its reply (a tool that runs).
 */
export const STREAM_STALL_MS = 120_000;

export interface ChatParts {
  input: HTMLTextAreaElement;
  button: HTMLButtonElement;
  panel: HTMLElement;
  dynamics: DynamicsList;
  server: OfficeServer;
  /** Draws a reply; never fails (what cannot be drawn as Markdown comes back as text). */
  render: DrawReply;
  /**
   * Calls `shown` once `element` comes into view in the panel; answers a
   * function that stops watching. By default an IntersectionObserver on the
   * panel, or at once where there is none.
   */
  whenShown?: (element: Element, shown: () => void) => () => void;
  frame?: FrameRequest;
  /** False until the stored lists were loaded: saving before would replace them. */
  canSave(): boolean;
  stallMs?: number;
  /** How much of a reply is taken, and how long an unfinished line of its stream may grow (code units). */
  replyUnits?: number;
  lineUnits?: number;
}

/** The record fields that are cut, in turn, when one record alone is too large to save. */
const CUT_FIELDS = ["answer", "question"];
/** Under a reply that was cut at its cap. */
export const CUT_NOTE = "回复过长，其后的内容未收下";

/** The chat list as it can be saved: within the office server's body limit. */
export const fitChatRecords = (records: ChatRecord[]) => fitForSave(records, SAVE_BODY_BUDGET, CUT_FIELDS);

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

  /**
   * Takes the stored records at load: they come first and the records of
   * this load follow; those are saved now that the stored ones are known.
   */
  adopt(stored: unknown): void {
    const local = this.records;
    this.records = fitChatRecords(adoptPersisted(local, stored, MAX_CHAT_HISTORY));
    if (this.records !== local) this.renderRecords(this.records.slice(0, Math.max(0, this.records.length - local.length)));
    if (local.length > 0) this.save();
  }

  /** Renders stored records into the panel, before the turns of this load. */
  renderRecords(records: readonly ChatRecord[]): void {
    const { panel } = this.parts;
    const current = [...panel.childNodes];
    panel.replaceChildren();
    for (const record of records) {
      const turn = this.appendTurn(typeof record?.question === "string" ? record.question : "");
      const answer = typeof record?.answer === "string" ? record.answer : "";
      // Readable at once; drawn as Markdown once it is on screen.
      paintReply(turn.reply, { plain: answer });
      turn.cursor.remove();
      if (answer !== "") this.drawWhenShown(turn.reply, answer);
    }
    if (records.length > 0 && current.length > 0) panel.append(document.createElement("hr"));
    panel.append(...current);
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

    const collector = new ReplyCollector(this.parts.replyUnits ?? MAX_REPLY_UNITS);
    const lines = new LineSplitter(this.parts.lineUnits ?? MAX_LINE_UNITS);
    const drafts = new LiveDrawing<ReplyDrawing>({
      text: () => collector.text,
      render: (markdown) => this.parts.render(markdown),
      isPlain: (drawing) => "plain" in drawing,
      plain: (text) => ({ plain: text }),
      show: (drawing) => paintReply(turn.reply, drawing, { frame: this.parts.frame, around: this.following }),
      interval: 80,
      frame: this.parts.frame,
    });
    const stall = new StallWatch(this.parts.stallMs ?? STREAM_STALL_MS);
    try {
      const response = await this.parts.server.postChat(question, stall.signal);
      stall.alive();
      if (!response.body) throw new Error("empty reply stream");
      const reader = response.body.getReader();
      stall.onStall(() => reader.cancel().catch(() => undefined));
      const decoder = new TextDecoder("utf-8");
      let cut = false;
      for (;;) {
        const { value, done } = await reader.read();
        stall.check();
        if (done) break;
        stall.alive();
        if (collector.takeLines(lines.push(decoder.decode(value, { stream: true })))) drafts.grew();
        // Past the cap nothing more is taken: the rest of the stream is not read.
        if (collector.cut || lines.overflowed) {
          cut = true;
          await reader.cancel().catch(() => undefined);
          break;
        }
      }
      stall.stop();
      // Whatever the decoder still holds belongs to the unfinished last line.
      if (!cut) lines.push(decoder.decode());
      drafts.stop();
      const answer = cut && collector.text !== "" ? collector.text + CUT_MARK : collector.text;
      if (answer !== "") {
        // The last draft stays up until this drawing is back, within the renderer's deadline.
        paintReply(turn.reply, await this.parts.render(answer), { frame: this.parts.frame, around: this.following });
      }
      turn.cursor.remove();
      if (cut) {
        const note = document.createElement("div");
        note.className = "cut-note";
        note.textContent = CUT_NOTE;
        turn.root.append(note);
        this.scrollPanel();
      }
      if (answer !== "") {
        dynamics.add("🎩", replySummary(answer));
        pushCapped(this.records, { question, answer, time: Date.now() }, MAX_CHAT_HISTORY);
        this.records = fitChatRecords(this.records);
        this.save();
      }
    } catch (raw) {
      const e = stall.reason(raw);
      stall.stop();
      drafts.stop();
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

  private save(): void {
    if (!this.parts.canSave()) return;
    this.parts.server
      .saveList("/api/chat-history", this.records)
      .catch((e: unknown) => console.error("[Office] 保存对话记录失败:", e));
  }

  private drawWhenShown(reply: HTMLElement, answer: string): void {
    const watch = this.parts.whenShown ?? ((element, shown) => whenInView(this.parts.panel, element, shown));
    let drawn = false;
    let stop: (() => void) | null = null;
    stop = watch(reply, () => {
      if (drawn) return;
      drawn = true;
      stop?.();
      void this.parts.render(answer).then((drawing) => {
        if (!reply.isConnected) return;
        paintReply(reply, drawing, { frame: this.parts.frame, around: this.keepingEnd });
      });
    });
    if (drawn) stop();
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

  /** Puts a part of the reply that streams in, and shows the panel's end. */
  private readonly following = (put: () => void) => {
    put();
    this.scrollPanel();
  };

  /** Puts a part of a stored reply in; a panel kept at its end stays there as the part changes its height. */
  private readonly keepingEnd = (put: () => void) => {
    const { panel } = this.parts;
    const atEnd = panel.scrollHeight - panel.scrollTop - panel.clientHeight <= 4;
    put();
    if (atEnd) this.scrollPanel();
  };

  private scrollPanel(): void {
    const { panel } = this.parts;
    panel.scrollTop = panel.scrollHeight;
  }
}

/** How near the scrolled view of the panel a stored reply is drawn, in px. */
const VIEW_MARGIN = 200;

/**
 * Calls `shown` once `element` is within (or near) the scrolled view of
 * `root`. One that is there already is told so as soon as the caller's turn
 * is done, from the layout itself: an observer only reports with a later
 * rendering of the page, which a page that is busy loading, or not on
 * screen, may put off for long.
 */
export function whenInView(root: HTMLElement, element: Element, shown: () => void): () => void {
  let watching = true;
  queueMicrotask(() => {
    if (watching && nearView(root, element)) shown();
  });
  if (typeof IntersectionObserver !== "function") {
    queueMicrotask(shown);
    return () => {
      watching = false;
    };
  }
  const observer = new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting)) shown();
  }, { root, rootMargin: `${VIEW_MARGIN}px 0px` });
  observer.observe(element);
  return () => {
    watching = false;
    observer.disconnect();
  };
}

function nearView(root: HTMLElement, element: Element): boolean {
  const view = root.getBoundingClientRect();
  // A panel that is not laid out has no view yet: the observer tells when it has one.
  if (view.width === 0 && view.height === 0) return false;
  const box = element.getBoundingClientRect();
  return box.bottom >= view.top - VIEW_MARGIN && box.top <= view.bottom + VIEW_MARGIN;
}
