// The frame every route renders in: navigation at the left, the window
// buttons at the top, the chat view kept alive beside the routes.
import { useLocation } from "react-router";

import { getCurrentWindow } from "../../shell";
import { DragRegion, WindowButtons } from "../../ui/WindowChrome";
import AgentChatView from "../chat/AgentChatView";
import { HomeRoutes } from "../routes";
import { Navigation } from "./Navigation";
import { showsChat } from "./navRules";
import { useRootStart } from "./useRootStart";
import { ViewOnError } from "./ViewOnError";

// The application turns a close of this window into hiding it.
const closeWindow = () => void getCurrentWindow().close().catch(() => undefined);

export function HomeFrame() {
  useRootStart();
  const { pathname } = useLocation();
  const office = pathname.startsWith("/office");
  return (
    <DragRegion className={office ? "home-frame home-frame-dark" : "home-frame"}>
      <Navigation />
      <main className="home-content" id="home-content" data-path={pathname}>
        <WindowButtons onClose={closeWindow} />
        <ViewOnError name="chat" visible={showsChat(pathname)}>
          <AgentChatView visible={showsChat(pathname)} />
        </ViewOnError>
        <HomeRoutes />
      </main>
    </DragRegion>
  );
}
