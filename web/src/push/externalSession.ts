// The conversation identity of one inbound channel message: which agent
// session and user it belongs to, and on which channel it came.
export interface InboundData {
  type?: string;
  content?: string;
  sourceFrom?: string;
  fromName?: string;
  isGroup?: boolean;
  groupId?: string;
}

export interface InboundFrame {
  cmd: string;
  fromWsId?: string;
  toWsId?: string;
  requestId?: unknown;
  agentId?: unknown;
  data?: InboundData;
  [key: string]: unknown;
}

export interface ExternalSession {
  sessionId: string;
  userId: string;
  channel: string;
}

export const DEFAULT_CHANNEL = "we_chat";

export function externalSession(frame: InboundFrame): ExternalSession {
  const data = frame.data ?? {};
  const channel = data.sourceFrom || DEFAULT_CHANNEL;
  const sender = frame.fromWsId || "";
  if (data.isGroup === true) {
    return {
      sessionId: `${channel}:group:${data.groupId || "unknown"}`,
      userId: data.groupId || sender || "anonymous",
      channel,
    };
  }
  return { sessionId: `${channel}:user:${sender || "anonymous"}`, userId: sender || "anonymous", channel };
}
