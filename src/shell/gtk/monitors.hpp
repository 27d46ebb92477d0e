// Monitors as the application sees them: physical pixels and a scale factor.
#pragma once

#include <optional>
#include <vector>

#include <gdk/gdk.h>

#include "shell/window.hpp"

namespace kestro::shell::gtk {

Monitor describe_monitor(GdkMonitor* monitor, int index);
std::vector<Monitor> list_monitors();
// The display's primary monitor, else its first one.
std::optional<Monitor> primary_monitor_of_display();
int monitor_index(GdkMonitor* monitor);
// A Wayland display: the compositor keeps a window's place, the panels and
// whether a window is minimised to itself, and X11's status icons do not work.
bool is_wayland(GdkDisplay* display);

}  // namespace kestro::shell::gtk
