// Delays of the push connection's retries: doubling from one second; past
// the tenth attempt in a row it keeps trying at the longest delay, so a
// long outage does not leave the channels disconnected until a restart.
export const RECONNECT_BASE_MS = 1_000;
export const DOUBLING_ATTEMPTS = 10;

/** The wait before retry number `attempt` + 1 (attempt counts from 0). */
export function reconnectDelay(attempt: number): number {
  return RECONNECT_BASE_MS * 2 ** Math.min(Math.max(0, attempt), DOUBLING_ATTEMPTS - 1);
}
