// The agent chat list shown in the navigation under its entries.
export default function ChatList() {
  return null;
}
