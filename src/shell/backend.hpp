// The narrow interface a window system implements for the shell: windows,
// monitors, the main loop and the tray. Everything else (events, IPC,
// permission checks, facilities) lives above it, so the headless backend
// exercises all of it in tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/ipc.hpp"
#include "shell/window.hpp"

namespace kestro::shell {

class BackendHost;  // what the backend reports to (implemented by App)

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayOptions {
  std::string tooltip;
  // Icon pixels, 8-bit RGBA, row by row.
  std::string icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  std::vector<TrayMenuItem> items;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void()> on_activate;  // the left button released on the icon itself
  // The menu item that stands for the icon's own activation where the tray
  // reaches it only through a visible menu entry (indicator hosts): picking
  // the icon then reads as picking this item.
  std::string activation_item;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual void attach(BackendHost* host) = 0;
  // Runs the main loop until quit(); `ready` runs on the loop once it is up.
  virtual void run(std::function<void()> ready) = 0;
  virtual void quit() = 0;
  // Thread-safe: queues `fn` to run on the main loop.
  virtual void post_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Main thread only.
  virtual std::shared_ptr<Window> create_window(const WindowOptions& options) = 0;
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  // Returns an error text when no tray can be shown.
  virtual std::string create_tray(const TrayOptions& options) = 0;
};

// What a backend reports upwards.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // A close request of a window; returns true when the close should be prevented.
  virtual bool on_close_requested(const std::string& label) = 0;
  virtual void on_window_destroyed(const std::string& label) = 0;
  // The window's page is a new document now (a reload, a load after a
  // crash): whatever the old document registered went with it.
  virtual void on_page_replaced(const std::string& label) { (void)label; }
  virtual void on_window_focused(const std::string& label, bool focused) = 0;
  // A call from a page; `call.label` and `call.origin` are what the backend
  // established itself, never what the page claimed.
  virtual void on_invoke(InvokeCall call) = 0;
};

}  // namespace kestro::shell
