// The agent chat view. The frame keeps it mounted on every route and only
// hides it, so a streamed answer and the typed draft survive navigation.
export default function AgentChatView({ visible }: { visible: boolean }) {
  return (
    <div className="agent-chat" hidden={!visible}>
      新任务
    </div>
  );
}
