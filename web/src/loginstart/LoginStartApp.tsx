// The login window: the start view ("/") and the login view ("/login").
import { App as AntApp, ConfigProvider } from "antd";
import { HashRouter, Route, Routes } from "react-router";

import { DragRegion, exitApp, WindowButtons } from "../ui/WindowChrome";
import { kestroTheme } from "../ui/theme";
import { LoginView } from "./LoginView";
import { StartView } from "./StartView";
import "./loginstart.css";

export function LoginStartApp() {
  return (
    <ConfigProvider theme={kestroTheme}>
      <AntApp>
        <DragRegion className="kx-window">
          <WindowButtons onClose={exitApp} />
          <HashRouter>
            <Routes>
              <Route path="/" element={<StartView />} />
              <Route path="/login" element={<LoginView />} />
            </Routes>
          </HashRouter>
        </DragRegion>
      </AntApp>
    </ConfigProvider>
  );
}
