export default function RemoteControlView() {
  return <div className="home-route-placeholder" />;
}
