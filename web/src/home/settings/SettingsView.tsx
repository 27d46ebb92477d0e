export function SettingsView() {
  return <div className="home-page" id="settings-view" />;
}
