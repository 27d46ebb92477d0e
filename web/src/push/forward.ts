// Agent messages of the messaging bridge, forwarded to the user's channel.
// The bridge sends each message under two event names; it goes out once.
import { logInfo, logPrefix } from "../services/log";
import { DEFAULT_CHANNEL } from "./externalSession";
import { pushSend, uploadPushImage } from "./files";

export interface ChannelMessage {
  id?: string | null;
  content?: string | null;
  mediaUrl?: string | null;
  from?: string | null;
  [key: string]: unknown;
}

const RECENT_LIMIT = 200;
const recent: string[] = [];

/** True the first time an id is seen (messages without an id always pass). */
export function firstSighting(id: string | null | undefined, seen: string[] = recent, limit = RECENT_LIMIT): boolean {
  if (!id) return true;
  if (seen.includes(id)) return false;
  seen.push(id);
  if (seen.length > limit) seen.shift();
  return true;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

async function send(body: Record<string, unknown>, what: string): Promise<void> {
  void logInfo(`pushControllersendMessage${what}`);
  try {
    await pushSend(body);
  } catch (e) {
    void logInfo(`pushControllersendMessage Error: ${logPrefix(errorText(e))}`);
    throw e;
  }
}

export async function forwardChannelMessage(message: ChannelMessage): Promise<void> {
  if (!firstSighting(message?.id)) return;
  void logInfo(`处理渠道消息: ${logPrefix(JSON.stringify(message))}`);
  const channel = message.from || DEFAULT_CHANNEL;
  try {
    if (message.content) await send({ sourceFrom: channel, msgType: "text", content: message.content }, `: ${logPrefix(message.content)}`);
    if (message.mediaUrl) {
      const mediaId = await uploadPushImage(message.mediaUrl, channel);
      await send({ sourceFrom: channel, msgType: "image", mediaId }, ` mediaId: ${logPrefix(mediaId)}`);
    }
  } catch (e) {
    void logInfo(`处理渠道消息失败: ${logPrefix(errorText(e))}`);
    throw e;
  }
}
