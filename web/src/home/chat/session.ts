// What the frame needs of the agent chat: the "新任务" entry, the delayed
// conversation sync of the page start and its cancellation.
import { startNewTask as newTask } from "./chatActions";
import { cancelStream as stopStream, streamConversation as followStream } from "./useStream";

/** "新任务": starts a new agent task and shows the chat. */
export function startNewTask(navigate: (path: string) => void): void {
  void newTask(navigate);
}

/** The external conversation sync the page start schedules. */
export function streamConversation(): void {
  void followStream().catch((e: unknown) => console.error("对话流结束:", e));
}

/** Stops the conversation sync; called when the root view goes away. */
export function cancelStream(): void {
  stopStream();
}
