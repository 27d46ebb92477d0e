// The left navigation: the entries, the chat list under them and the
// personal centre at the bottom.
import {
  ApiOutlined,
  AppstoreOutlined,
  ClockCircleOutlined,
  HomeOutlined,
  PlusCircleOutlined,
  SafetyCertificateOutlined,
  UserOutlined,
} from "@ant-design/icons";
import { useEffect, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";

import { useGlobalConfig } from "../../stores/useGlobalConfig";
import ChatList from "../chat/ChatList";
import { startNewTask } from "../chat/session";
import { isActive, navEntries, SETTINGS_ROUTE } from "./navRules";

const ICONS: Record<string, ReactNode> = {
  "new-task": <PlusCircleOutlined />,
  "remote-control": <ApiOutlined />,
  skills: <AppstoreOutlined />,
  permissions: <SafetyCertificateOutlined />,
  "scheduled-tasks": <ClockCircleOutlined />,
  office: <HomeOutlined />,
};

export function Navigation() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const sixMinistriesSwitch = useGlobalConfig((s) => s.sixMinistriesSwitch);

  useEffect(() => {
    void useGlobalConfig.getState().fetchGlobalConfig();
  }, []);

  const go = (key: string, route: string) => {
    if (key === "new-task") startNewTask((p) => navigate(p));
    else navigate(route);
  };

  return (
    <nav className="home-nav" id="home-nav">
      <div className="home-brand">
        <span className="home-brand-mark" aria-hidden />
        <span className="home-brand-name">Kestro</span>
      </div>
      <ul className="home-nav-entries">
        {navEntries(sixMinistriesSwitch).map((e) => (
          <li key={e.key}>
            <button
              type="button"
              id={`nav-${e.key}`}
              className={isActive(e.route, pathname) ? "home-nav-entry active" : "home-nav-entry"}
              aria-current={isActive(e.route, pathname) ? "page" : undefined}
              onClick={() => go(e.key, e.route)}
            >
              <span className="home-nav-icon">{ICONS[e.key]}</span>
              <span>{e.label}</span>
            </button>
          </li>
        ))}
      </ul>
      <div className="home-nav-chats">
        <ChatList />
      </div>
      <button
        type="button"
        id="nav-settings"
        className={isActive(SETTINGS_ROUTE, pathname) ? "home-nav-entry home-nav-settings active" : "home-nav-entry home-nav-settings"}
        onClick={() => navigate(SETTINGS_ROUTE)}
      >
        <span className="home-nav-icon">
          <UserOutlined />
        </span>
        <span>个人中心</span>
      </button>
    </nav>
  );
}
