// What the frame needs of the agent chat: the "新任务" entry, the delayed
// conversation sync of the page start and its cancellation.

/** "新任务": starts a new agent task and shows the chat. */
export function startNewTask(navigate: (path: string) => void): void {
  navigate("/ai-chat");
}

/** The external conversation sync the page start schedules. */
export function streamConversation(): void {}

/** Stops the conversation sync; called when the root view goes away. */
export function cancelStream(): void {}
