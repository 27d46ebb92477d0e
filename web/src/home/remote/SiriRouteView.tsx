export default function SiriRouteView() {
  return <div className="home-route-placeholder" />;
}
