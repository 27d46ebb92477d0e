export function OfficeView() {
  return <div className="home-office" id="office-view" />;
}
