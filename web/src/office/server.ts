// The office view's only network peer: the office status server on the
// loopback address.
export const OFFICE_SERVER = "http://127.0.0.1:19000";

export async function fetchStatus(): Promise<unknown> {
  const response = await fetch(`${OFFICE_SERVER}/status`, { cache: "no-store" });
  if (!response.ok) throw new Error(`status ${response.status}`);
  return response.json();
}

export async function fetchPersistence(): Promise<Record<string, unknown>> {
  const response = await fetch(`${OFFICE_SERVER}/api/persistence`, { cache: "no-store" });
  if (!response.ok) throw new Error(`status ${response.status}`);
  const value: unknown = await response.json();
  return value !== null && typeof value === "object" ? (value as Record<string, unknown>) : {};
}

/** Posts a whole list; the reply is not read. */
export async function saveList(route: "/api/dynamics" | "/api/chat-history", list: unknown[]): Promise<void> {
  await fetch(`${OFFICE_SERVER}${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(list),
  });
}

export async function postChat(message: string): Promise<Response> {
  const response = await fetch(`${OFFICE_SERVER}/api/chat`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ message }),
  });
  if (!response.ok) throw new Error(`Zoduz 响应失败: ${response.status}`);
  return response;
}
