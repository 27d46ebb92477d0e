// The hash routes of the home page. Redirecting paths replace their history
// entry; the chat's own paths render nothing here because the frame keeps
// the chat view mounted beside the routes.
import { Navigate, Route, Routes } from "react-router";

import DingTalkRouteView from "./remote/DingTalkRouteView";
import FeishuRouteView from "./remote/FeishuRouteView";
import RemoteControlView from "./remote/RemoteControlView";
import SiriRouteView from "./remote/SiriRouteView";
import WechatRouteView from "./remote/WechatRouteView";
import ScheduledTasksView from "./tasks/ScheduledTasksView";
import { REDIRECTS } from "./frame/navRules";
import { OfficeView } from "./office/OfficeView";
import { PermissionsView } from "./permissions/PermissionsView";
import { SettingsView } from "./settings/SettingsView";
import { SkillsView } from "./skills/SkillsView";

export function HomeRoutes() {
  return (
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
  );
}
