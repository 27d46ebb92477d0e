// The agent chat list shown in the navigation under its entries.
import { DeleteOutlined, MoreOutlined } from "@ant-design/icons";
import { App as AntApp, Dropdown } from "antd";
import { useMemo } from "react";
import { useLocation, useNavigate } from "react-router";

import { chooseChat, deleteChat } from "./chatActions";
import { deleteConfirmText, navigationList, shownName, type ChatRecord } from "./chatRules";
import { useChatView } from "./chatState";

export default function ChatList() {
  const { modal } = AntApp.useApp();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const list = useChatView((s) => s.list);
  const currentId = useChatView((s) => s.currentId);
  const shown = useMemo(() => navigationList(list), [list]);
  const onChat = pathname === "/" || pathname.startsWith("/ai-chat");

  const confirmDelete = (chat: ChatRecord) =>
    modal.confirm({
      title: "确认删除",
      content: deleteConfirmText(shownName(chat)),
      okText: "删除",
      okButtonProps: { danger: true },
      cancelText: "取消",
      onOk: () => deleteChat(chat),
    });

  if (shown.length === 0) return null;
  return (
    <ul className="chat-list" id="chat-list">
      {shown.map((chat) => (
        <li key={chat.id} className={onChat && chat.id === currentId ? "chat-list-item active" : "chat-list-item"} data-chat={chat.id}>
          <button type="button" className="chat-list-name" title={shownName(chat)} onClick={() => void chooseChat(chat, navigate)}>
            {shownName(chat)}
          </button>
          <Dropdown
            trigger={["click"]}
            menu={{
              items: [{ key: "delete", danger: true, icon: <DeleteOutlined />, label: "删除" }],
              onClick: ({ key, domEvent }) => {
                domEvent.stopPropagation();
                if (key === "delete") confirmDelete(chat);
              },
            }}
          >
            <button type="button" className="chat-list-more" aria-label="更多">
              <MoreOutlined />
            </button>
          </Dropdown>
        </li>
      ))}
    </ul>
  );
}
