export function PermissionsView() {
  return <div className="home-page" id="permissions-view" />;
}
