export default function FeishuRouteView() {
  return <div className="home-route-placeholder" />;
}
