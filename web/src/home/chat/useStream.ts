// The conversation stream: the agent's finished turns on every channel, each
// uploaded to the cloud's chat history; a finished scheduled job tells every
// window to reload its chat.
import { cloudClient } from "../../services/cloudClient";
import type { CloudEnvelope } from "../../services/cloudReply";
import { logError, logInfo, logPrefix } from "../../services/log";
import { loopbackFetch } from "../../services/loopbackFetch";
import { zoduzApi, zoduzUrl } from "../../services/zoduz";
import { emit } from "../../shell";
import { useUserStore } from "../../stores/useUserStore";
import { LineSplitter } from "../../services/eventStream";
import { chunkText, chunkTurn, historyUpload, isCronCompleted, readStreamLine } from "./conversationRules";

export const CRON_JOB_COMPLETED = "cron_job_completed";
/**
 * The stream lives as long as the window and carries every finished turn of
 * every channel; of the text it adds up, the latest this many characters are
 * kept, so a window that is only hidden for weeks does not hold all of it.
 */
export const STREAM_TEXT_LIMIT = 64 * 1024;

let controller: AbortController | null = null;
let reader: ReadableStreamDefaultReader<Uint8Array> | null = null;

async function activeProviderBase(): Promise<string> {
  try {
    const active = (await zoduzApi.getActiveModels())?.active_llm;
    if (!active?.provider_id) return "";
    const providers = await zoduzApi.listProviders();
    const base = providers.find((p) => p.id === active.provider_id)?.base_url;
    return typeof base === "string" ? base : "";
  } catch (e) {
    void logInfo(`[conversation] 获取当前模型失败: ${String(e)}`);
    return "";
  }
}

async function handleChunk(chunk: Record<string, unknown>): Promise<void> {
  const provider = await activeProviderBase();
  if (isCronCompleted(chunk)) {
    void logInfo(`[conversation] cron_job_completed ${JSON.stringify(chunk.meta)}`);
    await emit(CRON_JOB_COMPLETED, chunk.meta).catch(() => undefined);
    return;
  }
  const turn = chunkTurn(chunk);
  if (!turn || turn.length === 0) {
    void logInfo("[conversation] 跳过无对话内容的消息");
    return;
  }
  const body = historyUpload(chunk, turn, useUserStore.getState().currentShowModel || "", provider);
  try {
    const { data } = await cloudClient.chatHistorySave({ body });
    if (data?.success === true) void logInfo(`[conversation] 已上传对话记录 (${body.sourceFrom})`);
    else void logError(`[conversation] 上传对话记录失败 (${body.sourceFrom}): ${refusal(data)}`);
  } catch (e) {
    void logError(`[conversation] 上传对话记录失败: ${failure(e)}`);
  }
}

/** The cloud's own code and message of a refused call. */
function refusal(envelope: CloudEnvelope | undefined): string {
  const code = envelope?.errCode ?? "";
  const message = envelope?.errMessage ?? "";
  return code || message ? `errCode=${logPrefix(String(code))} errMessage=${logPrefix(String(message))}` : "无错误信息";
}

/** What a failed call tells: an error's message, or the envelope of a refusal the cloud client threw. */
function failure(e: unknown): string {
  if (e instanceof Error) return logPrefix(e.message || e.name);
  if (typeof e === "object" && e !== null && ("errCode" in e || "errMessage" in e)) return refusal(e as CloudEnvelope);
  if (typeof e === "string") return logPrefix(e);
  try {
    return logPrefix(JSON.stringify(e) ?? String(e));
  } catch {
    return String(e);
  }
}

function stopRunning(): void {
  controller?.abort();
  const r = reader;
  reader = null;
  if (r) void r.cancel().catch((e: unknown) => void logInfo(`[conversation] 取消读取失败: ${String(e)}`));
}

export async function streamConversation(): Promise<string> {
  stopRunning();
  const own = new AbortController();
  controller = own;
  let text = "";
  const handleLine = async (line: string) => {
    const read = readStreamLine(line);
    if (read.kind === "comment") void logInfo(`[conversation] ${read.text}`);
    else if (read.kind === "bad") void logInfo(`[conversation] 无法解析: ${read.text.slice(0, 200)}`);
    else if (read.kind === "chunk") {
      await handleChunk(read.chunk);
      text += chunkText(read.chunk);
      // Cut now and then rather than on every piece: each cut copies what it keeps.
      if (text.length > 2 * STREAM_TEXT_LIMIT) text = text.slice(-STREAM_TEXT_LIMIT);
    }
  };
  try {
    const reply = await loopbackFetch(zoduzUrl("/conversations/stream"), {
      method: "GET",
      headers: { "Content-Type": "application/json" },
      credentials: "omit",
      signal: own.signal,
    });
    if (reply.status < 200 || reply.status > 299) {
      const body = await reply.text().catch(() => "");
      throw new Error(`Stream request failed: ${reply.status} ${reply.statusText} ${body}`);
    }
    if (!reply.body) return await reply.text();
    const own_reader = reply.body.getReader();
    reader = own_reader;
    const decoder = new TextDecoder();
    const lines = new LineSplitter();
    for (;;) {
      const { done, value } = await own_reader.read();
      if (done) break;
      for (const line of lines.push(decoder.decode(value, { stream: true }))) await handleLine(line);
    }
    const rest = lines.rest + decoder.decode();
    if (rest.trim()) await handleLine(rest);
    return text.slice(-STREAM_TEXT_LIMIT).trim();
  } catch (e) {
    if (own.signal.aborted) return "";
    throw e;
  } finally {
    if (controller === own) controller = null;
  }
}

export function cancelStream(): void {
  stopRunning();
  controller = null;
}
