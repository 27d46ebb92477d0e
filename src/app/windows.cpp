#include "app/windows.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

#include "app/app_timings.hpp"
#include "shell/main_thread.hpp"

namespace kestro::app {
namespace {

using shell::App;
using shell::Window;

constexpr shell::LogicalSize default_size{1000, 800};
constexpr double monitor_margin = 40;
constexpr double aspect = 1.25;
// Where the window system tells no work area (Wayland), what a desktop's
// usual top bar and dock take of the monitor, across and down: the compositor
// keeps a window out of its panels by moving it, never by making it smaller.
constexpr double assumed_panels = 80;
// A work area smaller than this (logical) is a broken hint, not a screen: a
// window sized to it would be a few pixels.
constexpr shell::LogicalSize least_work_area{400, 300};

// Bumped whenever the login window is brought back, so a destroy that was
// scheduled before no longer fires on a window the user wants to see.
std::atomic<unsigned> login_revivals{0};

double usable_scale(double s) { return s > 0 ? s : 1.0; }

shell::WindowOptions login_options() {
  shell::WindowOptions o;
  o.label = login_label;
  o.url = "loginstart.html";
  o.title = "登录启动";
  o.size = default_size;
  o.visible = false;
  o.decorations = false;
  o.transparent = true;
  o.shadow = false;
  o.closable = false;
  o.skip_taskbar = false;
  o.visible_on_all_workspaces = true;
  o.drag_drop = false;
  o.accept_first_mouse = true;
  o.zoom_hotkeys = false;
  return o;
}

shell::WindowOptions home_options() {
  shell::WindowOptions o;
  o.label = home_label;
  o.url = "home.html";
  o.title = "Kestro";
  o.size = default_size;
  o.visible = false;
  o.decorations = false;
  o.transparent = true;
  o.shadow = false;
  o.closable = false;
  o.drag_drop = false;
  o.accept_first_mouse = true;
  o.zoom_hotkeys = false;
  return o;
}

void bring_back(Window& w) {
  w.show();
  w.unminimize();
  w.set_focus();
}

// A task whose window was replaced or destroyed meanwhile leaves it alone.
bool still_current(App& app, const std::shared_ptr<Window>& w) { return app.get_window(w->label()) == w; }

asio::awaitable<void> reveal_login_panel(App& app, std::shared_ptr<Window> w) {
  co_await shell::sleep_for(timings().login_reveal_delay);
  co_await shell::on_main(app, [&] {
    if (!still_current(app, w)) return;
    center_on_current_monitor(*w, login_center_offset(w->current_monitor()));
    w->show();
    w->set_focus();
  });
}

asio::awaitable<void> reveal_home_panel(App& app, std::shared_ptr<Window> w) {
  co_await shell::sleep_for(timings().home_reveal_delay);
  co_await shell::on_main(app, [&] {
    if (!still_current(app, w)) return;
    center_on_current_monitor(*w, 0);
    w->show();
    w->set_focus();
  });
}

asio::awaitable<void> destroy_login_panel_later(App& app, std::shared_ptr<Window> w, unsigned revivals) {
  co_await shell::sleep_for(timings().login_destroy_delay);
  co_await shell::on_main(app, [&] {
    if (login_revivals.load() != revivals || !still_current(app, w)) return;
    w->destroy();
  });
}

void focus_home_panel_on_loaded(App& app, const std::shared_ptr<Window>& w) {
  app.emit_to(w->label(), "open_home_page", util::Json::object());
  w->show();
  w->set_focus();
}

shell::LogicalSize logical(shell::PhysicalSize size, double scale) {
  const double s = usable_scale(scale);
  return {size.width / s, size.height / s};
}

// The work area told for the monitor, where it can be believed.
std::optional<shell::PhysicalRect> told_work_area(const shell::Monitor& m) {
  if (!m.work_area) return std::nullopt;
  const auto size = logical(m.work_area->size, m.scale_factor);
  if (!(size.width >= least_work_area.width && size.height >= least_work_area.height)) return std::nullopt;
  return m.work_area;
}

// What of the monitor a window may take (logical): the work area, else the
// monitor less the usual panels.
shell::LogicalSize room_of(const shell::Monitor& m) {
  if (auto work = told_work_area(m)) return logical(work->size, m.scale_factor);
  const auto whole = logical(m.size, m.scale_factor);
  return {whole.width - assumed_panels, whole.height - assumed_panels};
}

bool holds(shell::LogicalSize area, shell::LogicalSize size) {
  return size.width <= area.width && size.height <= area.height;
}

// The login window's own rule for an area: its default size where that fits,
// else the area less the margin at its aspect ratio.
std::optional<shell::LogicalSize> login_size_for(shell::LogicalSize area) {
  if (area.width >= default_size.width && area.height >= default_size.height) return default_size;
  double h = area.height - monitor_margin, w = aspect * h;
  if (!(area.width - monitor_margin >= w)) {
    w = area.width - monitor_margin;
    h = (area.width - monitor_margin) / aspect;
  }
  // An area too small (or a broken query) would give a window of no size.
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return std::nullopt;
  return shell::LogicalSize{w, h};
}

}  // namespace

shell::LogicalSize login_window_size(const std::optional<shell::Monitor>& monitor) {
  if (!monitor) return default_size;
  auto size = login_size_for(logical(monitor->size, monitor->scale_factor));
  if (!size) return default_size;
  // Panels and docks take their share: the rule again, for what they leave.
  const auto work = room_of(*monitor);
  if (holds(work, *size)) return *size;
  return login_size_for(work).value_or(*size);
}

shell::LogicalSize home_window_size(const std::optional<shell::Monitor>& monitor) {
  if (!monitor) return default_size;
  const auto work = room_of(*monitor);
  // Each side on its own: the page reflows, and a short screen needs no narrower window.
  auto side = [](double wanted, double room) {
    if (wanted <= room || !(room - monitor_margin > 0)) return wanted;
    return room - monitor_margin;
  };
  return {side(default_size.width, work.width), side(default_size.height, work.height)};
}

double login_center_offset(const std::optional<shell::Monitor>& monitor) {
  if (monitor && monitor->size.height / usable_scale(monitor->scale_factor) < 800) return 30;
  return 50;
}

shell::PhysicalPosition centered_position(const shell::Monitor& m, shell::PhysicalSize outer, double offset) {
  auto half_gap = [](std::int64_t space, std::int64_t size) {
    auto diff = static_cast<std::int32_t>(space - size);  // signed 32-bit, as the window system counts
    return diff / 2;                                      // truncates toward zero
  };
  double product = offset * usable_scale(m.scale_factor);
  std::int32_t r = 0;
  if (!std::isnan(product)) {
    double rounded = std::round(product);  // half away from zero
    rounded = std::clamp(rounded, double(std::numeric_limits<std::int32_t>::min()),
                         double(std::numeric_limits<std::int32_t>::max()));
    r = static_cast<std::int32_t>(rounded);
  }
  std::int64_t x = std::int64_t(m.position.x) + half_gap(m.size.width, outer.width);
  std::int64_t y = std::int64_t(m.position.y) + half_gap(m.size.height, outer.height) - r;
  auto clamp32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  return {clamp32(x), clamp32(y)};
}

shell::PhysicalPosition inside_work_area(const shell::Monitor& m, shell::PhysicalSize outer, shell::PhysicalPosition p) {
  const shell::PhysicalRect area = told_work_area(m).value_or(shell::PhysicalRect{m.position, m.size});
  auto along = [](std::int32_t at, std::int32_t start, std::uint32_t room, std::uint32_t own) {
    const std::int64_t last = std::int64_t(start) + std::int64_t(room) - std::int64_t(own);
    return static_cast<std::int32_t>(std::max<std::int64_t>(start, std::min<std::int64_t>(at, last)));
  };
  return {along(p.x, area.position.x, area.size.width, outer.width),
          along(p.y, area.position.y, area.size.height, outer.height)};
}

void center_on_current_monitor(Window& window, double offset) {
  auto monitor = window.current_monitor();
  if (!monitor) return;
  const auto outer = window.outer_size();
  window.set_position(inside_work_area(*monitor, outer, centered_position(*monitor, outer, offset)));
}

std::shared_ptr<Window> open_login_panel(App& app) {
  if (auto existing = app.get_window(login_label)) {
    ++login_revivals;
    bring_back(*existing);
    return existing;
  }
  auto w = app.create_window(login_options());
  if (!w) return nullptr;
  w->set_size(login_window_size(w->current_monitor()));
  w->set_always_on_top(false);
  app.runtime().spawn(reveal_login_panel(app, w));
  return w;
}

void open_home_panel(App& app, std::function<void(std::shared_ptr<Window>)> on_loaded) {
  if (auto existing = app.get_window(home_label)) {
    bring_back(*existing);
    if (on_loaded) on_loaded(existing);
    return;
  }
  auto w = app.create_window(home_options());
  if (!w) return;
  w->set_size(home_window_size(w->current_monitor()));
  app.runtime().spawn(reveal_home_panel(app, w));
  if (!on_loaded) return;
  // One-shot: the listener goes away after the first "home_panel_loaded".
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto id = std::make_shared<std::uint64_t>(0);
  std::weak_ptr<Window> weak = w;
  *id = app.events().listen("home_panel_loaded", shell::EventTarget::labelled(home_label),
                            [&app, fired, id, weak, on_loaded](const std::string&) {
                              if (fired->exchange(true)) return;
                              app.events().unlisten(*id);
                              app.post_main([weak, on_loaded] {
                                if (auto window = weak.lock()) on_loaded(window);
                              });
                            });
}

asio::awaitable<void> open_home_page(App& app) {
  std::puts("open_home_page");
  std::fflush(stdout);
  co_await shell::on_main(app, [&] {
    if (auto login = app.get_window(login_label)) {
      login->hide();
      app.runtime().spawn(destroy_login_panel_later(app, login, login_revivals.load()));
    }
    if (auto home = app.get_window(home_label)) {
      bring_back(*home);
      app.emit_to(home_label, "open_home_page", util::Json::object());
    } else {
      open_home_panel(app, [&app](std::shared_ptr<Window> w) { focus_home_panel_on_loaded(app, w); });
    }
  });
}

asio::awaitable<void> open_login_window(App& app) {
  co_await shell::on_main(app, [&] {
    if (auto login = app.get_window(login_label)) {
      ++login_revivals;
      bring_back(*login);
      app.emit_to(login_label, "open_login_window", util::Json::object());
    } else {
      open_login_panel(app);
    }
  });
}

}  // namespace kestro::app
