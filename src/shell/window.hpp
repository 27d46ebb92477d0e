// Windows as the application sees them: addressed by label, operated on the
// main thread. Backends implement this; nothing above the backend knows GTK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestro::shell {

struct LogicalSize {
  double width = 0, height = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
};
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  // What windows may cover: the monitor less the panels and docks. Unknown
  // where the window system does not say (Wayland): what a page is told
  // then is the whole monitor, and window sizes leave room for a usual panel.
  std::optional<PhysicalRect> work_area;
};
inline PhysicalRect work_area_of(const Monitor& m) { return m.work_area.value_or(PhysicalRect{m.position, m.size}); }

// 8-bit RGBA pixels, row by row.
struct Icon {
  std::string rgba;
  int width = 0;
  int height = 0;
};

struct WindowOptions {
  std::string label;
  std::string url;  // a page path of our own origin ("index.html") or a full URL
  std::string title;
  LogicalSize size{800, 600};
  std::optional<PhysicalPosition> position;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool focus = true;
  bool skip_taskbar = false;
  bool background_throttling = true;
  bool transparent = false;  // window and page background
  bool shadow = true;
  bool closable = true;
  bool visible_on_all_workspaces = false;
  bool zoom_hotkeys = false;
  bool drag_drop = false;  // the shell's own handling of dropped files
  bool accept_first_mouse = false;
};

// One delivered event as a page receives it.
struct EventDelivery {
  std::uint64_t listener_id = 0;
  // The page-side callback number the listener was registered with (0: none).
  std::uint64_t handler = 0;
  std::string event;
  std::string payload_json;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  // The token of the start that asked for this window (a launcher's
  // activation or startup-notification id), handed to the window system
  // with the next set_focus so that a compositor that guards focus lets the
  // window come forward.
  virtual void set_activation_token(const std::string& token) = 0;
  virtual void minimize() = 0;
  // Brings a minimised window back; where the window system cannot (Wayland)
  // the window is shown anew, which is never minimised.
  virtual void unminimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void set_size(LogicalSize size) = 0;
  virtual void set_position(PhysicalPosition position) = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void start_dragging() = 0;
  // Asks the window to close: goes through the close-request handling.
  virtual void close() = 0;
  // Removes the window at once, without a close request.
  virtual void destroy() = 0;

  virtual bool is_visible() const = 0;
  virtual bool is_maximized() const = 0;
  // Also a minimise this application asked for where the window system
  // never says whether it happened (Wayland), until the window is shown anew
  // or gets the focus.
  virtual bool is_minimized() const = 0;
  virtual bool is_focused() const = 0;
  virtual PhysicalSize inner_size() const = 0;
  // With the frame; undecorated windows have none.
  virtual PhysicalSize outer_size() const { return inner_size(); }
  // Unknown where the window system tells no position (Wayland).
  virtual std::optional<PhysicalPosition> outer_position() const = 0;
  virtual double scale_factor() const = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;

  // Hands an event to the page's listener.
  virtual void deliver_event(const EventDelivery& delivery) = 0;
};

}  // namespace kestro::shell
