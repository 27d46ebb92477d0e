/*
 * Turns GDK's monitors into the application's own Monitor values. The full list and the primary
 * monitor both go through describe_monitor, so a monitor has the same name and figures whichever
 * way it is reached. Without a default display the list is empty and there is no primary monitor.
 */
#include "shell/gtk/monitors.hpp"

#include <algorithm>
#include <string>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace kestro::shell::gtk {

namespace {

// GTK's rectangles are in its logical units; ours are physical.
PhysicalRect physical(const GdkRectangle& r, int scale) {
  // Positions may be negative, sizes may not: a negative width counts as 0, since the cast would
  // turn it into a huge number. At scale 2, 1920x1080 at (1920, 0) becomes 3840x2160 at (3840, 0).
  return {{r.x * scale, r.y * scale},
          {static_cast<std::uint32_t>(std::max(0, r.width) * scale), static_cast<std::uint32_t>(std::max(0, r.height) * scale)}};
}

}  // namespace

Monitor describe_monitor(GdkMonitor* monitor, int index) {
  GdkRectangle area{}, work{};
  gdk_monitor_get_geometry(monitor, &area);
  // The window manager's figure, less its panels; the whole monitor where it gives none.
  gdk_monitor_get_workarea(monitor, &work);
  // No Wayland protocol tells a client the panels: GDK's figure there is the whole monitor.
  const bool work_known = work.width > 0 && work.height > 0 && !is_wayland(gdk_monitor_get_display(monitor));
  // A factor of 0 would shrink every rectangle to nothing, so 1 is the least.
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  const char* model = gdk_monitor_get_model(monitor);
  Monitor m;
  // A missing or empty model falls back to the index: the second monitor becomes "monitor-1".
  m.name = model && *model ? std::string(model) : "monitor-" + std::to_string(index);
  const PhysicalRect whole = physical(area, scale);
  m.position = whole.position;
  m.size = whole.size;
  m.scale_factor = scale;
  if (work_known) m.work_area = physical(work, scale);
  return m;
}

std::vector<Monitor> list_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(describe_monitor(m, i));
  return out;
}

// Finds the index by comparing pointers; a monitor the display no longer lists gets 0.
int monitor_index(GdkMonitor* monitor) {
  GdkDisplay* display = gdk_monitor_get_display(monitor);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  return 0;
}

bool is_wayland(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  // A null display counts as not Wayland.
  return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

std::optional<Monitor> primary_monitor_of_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return describe_monitor(m, monitor_index(m));
}

}  // namespace kestro::shell::gtk
