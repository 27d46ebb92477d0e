import { CredentialRoute } from "./CredentialRoute";

export default function FeishuRouteView() {
  return <CredentialRoute channel="feishu" />;
}
