export default function ScheduledTasksView() {
  return <div className="home-route-placeholder" />;
}
