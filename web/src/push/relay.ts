// The relay between the push service and the local agent service: each
// inbound channel message becomes one console chat turn, its answer goes
// back in segments while it is produced and whole in a reply frame.
import { emitTo } from "../shell";
import { logError, logInfo, logPrefix } from "../services/log";
import { loopbackFetch } from "../services/loopbackFetch";
import { zoduzApi, zoduzUrl } from "../services/zoduz";
import { externalSession, type ExternalSession, type InboundFrame } from "./externalSession";
import { handleToolFileOutput, pushSend } from "./files";
import { pushSocket } from "./pushSocket";
import { QUEUE_LIMIT, RelayQueue } from "./relayQueue";
import { LineSplitter } from "../services/eventStream";
import { StallWatch } from "../services/stallWatch";
import { SegmentCollector, readDataLine, streamDelta, toolFileOutput } from "./streamSegments";

const TAG = "[zoduz-connect]";

/**
 * A turn that brings no byte from the agent for this long is ended as
 * failed, so one hung tool or model call never holds up the messages behind
 * it. Generous, and counted from the last byte: a long tool run that streams
 * its progress goes on.
 */
export const AGENT_SILENCE_MS = 15 * 60_000;

/**
 * A turn still going after this long is ended the same way: a byte or a
 * keep-alive now and then restarts the silence limit, and would otherwise
 * hold the messages behind it for ever.
 */
export const AGENT_TURN_LIMIT_MS = 4 * 60 * 60_000;

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : JSON.stringify(e));

async function announceExternalSession(session: ExternalSession): Promise<void> {
  window.dispatchEvent(new CustomEvent("zoduz-external-session-updated", { detail: session }));
  try {
    await emitTo("home_panel", "zoduz-external-session-updated", session);
  } catch (e) {
    const text = errorText(e);
    if (!text.includes("0x80070578") && !text.includes("无效的窗口句柄"))
      void logInfo(`${TAG} emit external session update failed: ${logPrefix(text)}`);
  }
}

export function chatRequestBody(frame: InboundFrame, session: ExternalSession) {
  const data = frame.data ?? {};
  const biz: Record<string, unknown> = { source_from: session.channel };
  if (data.fromName !== undefined) biz.from_name = data.fromName;
  if (data.isGroup !== undefined) biz.is_group = data.isGroup;
  if (data.groupId !== undefined) biz.group_id = data.groupId;
  return {
    input: [{ role: "user", type: "message", content: [{ type: "text", text: data.content }] }],
    session_id: session.sessionId,
    user_id: session.userId,
    channel: session.channel,
    stream: true,
    biz_params: biz,
  };
}

async function flush(segments: SegmentCollector, channel: string): Promise<void> {
  const segment = segments.take();
  await sendSegment(segment, channel);
}

async function sendSegment(segment: string, channel: string): Promise<void> {
  if (!segment) return;
  try {
    await pushSend({ sourceFrom: channel, msgType: "text", content: segment, mediaId: "" });
    void logInfo(`${TAG} push success, length=${segment.length}`);
  } catch (e) {
    void logInfo(`${TAG} push failed: ${logPrefix(errorText(e))}`);
  }
}

async function readAnswer(response: Response, channel: string, stall: StallWatch): Promise<string> {
  const segments = new SegmentCollector();
  let mediaSent = false;
  const handle = async (chunk: unknown) => {
    const output = toolFileOutput(chunk, channel);
    if (output !== null) {
      void logInfo(`${TAG} 检测到 send_file_to_user 工具输出，开始处理文件/图片`);
      if (await handleToolFileOutput(output, channel)) {
        mediaSent = true;
        await flush(segments, channel);
      }
      return;
    }
    const text = streamDelta(chunk);
    void logInfo(`${TAG} stream chunk: ${logPrefix(JSON.stringify(chunk))} ${logPrefix(text)}`);
    const due = segments.add(text);
    if (due !== null) await sendSegment(due, channel);
  };
  const onLine = async (line: string, label: string) => {
    const read = readDataLine(line);
    if (read.kind === "bad") void logInfo(`${TAG} ${label}: ${logPrefix(read.error)}`);
    else if (read.kind === "chunk") await handle(read.chunk);
  };

  if (!response.body) {
    const whole = await response.text();
    stall.check();
    // The agent's part is over: sending what is left is this side's time.
    stall.stop();
    segments.add(whole);
  } else {
    const reader = response.body.getReader();
    stall.onStall(() => void reader.cancel().catch(() => undefined));
    const decoder = new TextDecoder();
    const lines = new LineSplitter();
    for (;;) {
      const { value, done } = await reader.read();
      stall.check();
      if (done) break;
      // Sending what came (files included) is this side's time, not the
      // agent's silence: the wait starts over once the next read begins.
      stall.pause();
      for (const line of lines.push(decoder.decode(value, { stream: true }))) await onLine(line, "ignored non-json stream chunk");
      stall.alive();
    }
    stall.stop();
    for (const line of lines.push(decoder.decode())) await onLine(line, "ignored non-json stream chunk");
    const rest = lines.rest.trim();
    if (rest.startsWith("data:")) await onLine(rest, "ignored trailing stream chunk");
  }
  await flush(segments, channel);
  void logInfo(`${TAG} stream done, fullContent=${logPrefix(segments.full)}, mediaSent=${mediaSent}`);
  return segments.full.trim();
}

async function answer(frame: InboundFrame): Promise<void> {
  const data = frame.data ?? {};
  if (data.type !== "text") {
    void logInfo(`${TAG} ignored non-text message: ${logPrefix(String(data.type))}`);
    return;
  }
  if (!String(data.content ?? "").trim()) {
    void logInfo(`${TAG} ignored empty text message`);
    return;
  }
  const stall = new StallWatch(AGENT_SILENCE_MS, AGENT_TURN_LIMIT_MS);
  let asked: ExternalSession | null = null;
  try {
    const session = externalSession(frame);
    await announceExternalSession(session);
    const body = chatRequestBody(frame, session);
    void logInfo(
      `${TAG} request start: channel=${session.channel}, session=${session.sessionId}, user=${session.userId}, body=${logPrefix(JSON.stringify(body))}`,
    );
    // Ended already (the page's own steps hung): no request goes out, so none is stopped.
    stall.check();
    asked = session;
    const response = await loopbackFetch(zoduzUrl("/console/chat"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal: stall.signal,
    });
    stall.alive();
    if (response.status < 200 || response.status > 299) {
      const text = await response.text().catch(() => "");
      throw new Error(`Zoduz request failed: ${response.status} ${response.statusText} ${text}`.trim());
    }
    const reply = await readAnswer(response, session.channel, stall);
    stall.stop();
    await announceExternalSession(session);
    void logInfo(`${TAG} completed, responseLength=${reply.length}`);
    const sent = pushSocket.send({
      cmd: "push_message",
      fromWsId: frame.toWsId || "server",
      toWsId: frame.fromWsId,
      requestId: frame.requestId,
      agentId: frame.agentId,
      sendTime: new Date().toISOString(),
      data: { content: reply, type: "text", sourceFrom: session.channel, fromName: "ZoDuz", isGroup: data.isGroup, groupId: data.groupId },
    });
    if (sent) void logInfo(`${TAG} response sent back through websocket`);
    else void logError(`${TAG} failed to send websocket response`);
  } catch (e) {
    void logError(`${TAG} process failed: ${logPrefix(errorText(stall.reason(e)))}`);
  } finally {
    stall.stop();
  }
  // Going away is not enough: the agent would go on with the turn, and the
  // session's next message would wait behind it inside the agent service.
  if (stall.stalled && asked) await stopAgentTurn(asked);
}

/** The stop the home chat posts for a cancelled turn; a failure is only logged. */
async function stopAgentTurn(session: ExternalSession): Promise<void> {
  try {
    await zoduzApi.stopChat(session.sessionId);
    void logInfo(`${TAG} stopped the agent's turn: session=${session.sessionId}`);
  } catch (e) {
    void logError(`${TAG} stopping the agent's turn failed: ${logPrefix(errorText(e))}`);
  }
}

// One message at a time, in arrival order: a message that comes while one
// is answered waits its turn instead of going unanswered.
const queue = new RelayQueue<InboundFrame>(answer);

function onFrame(frame: InboundFrame): void {
  if (frame.data === undefined || frame.data === null) return;
  if (frame.cmd === "ping") {
    void logInfo(`${TAG} received ping`);
    void emitTo("home_panel", "ws_ping_time", frame.send_time).catch(() => undefined);
    return;
  }
  if (frame.cmd !== "push_message") return;
  const offered = queue.offer(frame);
  if (offered === "dropped") void logInfo(`${TAG} dropped because ${QUEUE_LIMIT} messages are already waiting`);
  else if (offered === "queued") void logInfo(`${TAG} queued behind the message being processed`);
}

let unsubscribe: (() => void) | null = null;

/** Subscribes the relay to the push connection (once per page). */
export function startZoduzConnect() {
  if (!unsubscribe) unsubscribe = pushSocket.subscribe(onFrame);
  return { connect: () => pushSocket.connect(), disconnect: () => pushSocket.disconnect() };
}
