// The hash routes of the home page. Redirecting paths replace their history
// entry; the chat's own paths render nothing here because the frame keeps
// the chat view mounted beside the routes. Every other view is fetched the
// first time its route is shown, so the window's first paint waits only for
// the frame and the chat.
import { lazy, Suspense, type ComponentType } from "react";
import { Navigate, Route, Routes, useLocation } from "react-router";

import { REDIRECTS } from "./frame/navRules";
import { ViewOnError } from "./frame/ViewOnError";

const view = <K extends string>(load: () => Promise<Record<K, ComponentType>>, name: K) =>
  lazy(() => load().then((m) => ({ default: m[name] })));

const RemoteControlView = lazy(() => import("./remote/RemoteControlView"));
const WechatRouteView = lazy(() => import("./remote/WechatRouteView"));
const DingTalkRouteView = lazy(() => import("./remote/DingTalkRouteView"));
const FeishuRouteView = lazy(() => import("./remote/FeishuRouteView"));
const SiriRouteView = lazy(() => import("./remote/SiriRouteView"));
const ScheduledTasksView = lazy(() => import("./tasks/ScheduledTasksView"));
const SkillsView = view(() => import("./skills/SkillsView"), "SkillsView");
const PermissionsView = view(() => import("./permissions/PermissionsView"), "PermissionsView");
const OfficeView = view(() => import("./office/OfficeView"), "OfficeView");
const SettingsView = view(() => import("./settings/SettingsView"), "SettingsView");

export function HomeRoutes() {
  // One boundary per path: a view left while another view's code is still
  // loading is gone, and opening it again opens it anew, as when every view
  // was there from the start (a boundary kept across paths would show the
  // hidden old view again instead). A view that failed is tried afresh the
  // same way.
  const { pathname } = useLocation();
  return (
    <ViewOnError key={pathname} name={pathname}>
      <Suspense fallback={<div className="home-route-loading" />}>
        <Routes>
          {Object.entries(REDIRECTS).map(([from, to]) => (
            <Route key={from} path={from} element={<Navigate to={to} replace />} />
          ))}
          <Route path="/ai-chat/*" element={null} />
          <Route path="/remote-control" element={<RemoteControlView />} />
          <Route path="/remote-control/wechat" element={<WechatRouteView />} />
          <Route path="/remote-control/dingtalk" element={<DingTalkRouteView />} />
          <Route path="/remote-control/feishu" element={<FeishuRouteView />} />
          <Route path="/remote-control/siri" element={<SiriRouteView />} />
          <Route path="/skills" element={<SkillsView />} />
          <Route path="/permissions" element={<PermissionsView />} />
          <Route path="/scheduled-tasks" element={<ScheduledTasksView />} />
          <Route path="/office" element={<OfficeView />} />
          <Route path="/settings" element={<SettingsView />} />
          <Route path="*" element={<Navigate to="/ai-chat" replace />} />
        </Routes>
      </Suspense>
    </ViewOnError>
  );
}
