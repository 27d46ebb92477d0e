// The home window's page.
import { App as AntApp, ConfigProvider } from "antd";
import { HashRouter } from "react-router";

import { kestroTheme } from "../ui/theme";
import { HomeFrame } from "./frame/HomeFrame";
import "./home.css";

export function HomeApp() {
  return (
    <ConfigProvider theme={kestroTheme} button={{ autoInsertSpace: false }}>
      <AntApp>
        <HashRouter>
          <HomeFrame />
        </HashRouter>
      </AntApp>
    </ConfigProvider>
  );
}
