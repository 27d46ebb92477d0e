import { CredentialRoute } from "./CredentialRoute";

export default function DingTalkRouteView() {
  return <CredentialRoute channel="dingtalk" />;
}
