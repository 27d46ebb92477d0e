export default function DingTalkRouteView() {
  return <div className="home-route-placeholder" />;
}
