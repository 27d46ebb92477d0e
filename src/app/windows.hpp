// The login window and the home window: opened by label (brought back when
// they exist, built hidden otherwise), sized from the monitor, centred after a
// short delay and only then shown.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "shell/app.hpp"
#include "shell/window.hpp"
#include "util/asio.hpp"

namespace kestro::app {

inline constexpr const char* main_label = "main";
inline constexpr const char* login_label = "login_panel";
inline constexpr const char* home_label = "home_panel";

// Main thread.
std::shared_ptr<shell::Window> open_login_panel(shell::App& app);
void open_home_panel(shell::App& app, std::function<void(std::shared_ptr<shell::Window>)> on_loaded = {});
void center_on_current_monitor(shell::Window& window, double offset);

// Each window's size for its monitor (logical units): its own size where the
// monitor's work area holds it, else one that the work area holds with a margin.
// Where no work area is told (Wayland), or one too small to be true, the
// monitor less a usual top bar and dock counts as the work area.
shell::LogicalSize login_window_size(const std::optional<shell::Monitor>& monitor);
shell::LogicalSize home_window_size(const std::optional<shell::Monitor>& monitor);
// Upward offset of the login window when centred.
double login_center_offset(const std::optional<shell::Monitor>& monitor);
// Where a window of `outer` size lands when centred on `monitor`.
shell::PhysicalPosition centered_position(const shell::Monitor& monitor, shell::PhysicalSize outer, double offset);
// The nearest position at which the whole window lies in the monitor's work
// area (the monitor where none can be believed); where it cannot, its top left
// corner does (its window buttons are there).
shell::PhysicalPosition inside_work_area(const shell::Monitor& monitor, shell::PhysicalSize outer,
                                         shell::PhysicalPosition position);

// The two commands (run as tasks; window work hops to the main loop).
asio::awaitable<void> open_home_page(shell::App& app);
asio::awaitable<void> open_login_window(shell::App& app);

}  // namespace kestro::app
