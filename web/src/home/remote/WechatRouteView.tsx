export default function WechatRouteView() {
  return <div className="home-route-placeholder" />;
}
