/*
 * Turns window requests from pages into calls on a Window or the app's backend and answers them in
 * JSON. register_window_facility adds one handler per operation; when called, it hands
 * answer_on_main a task that finds the target window and then runs the operation on it. add_action
 * wraps operations that take no arguments and answer null, while add_window_op serves those that
 * read arguments or return a value. Failures travel back as the error side of Result.
 */
#include "shell/facilities/window_facility.hpp"

#include <cmath>

#include "shell/facilities/facility_kit.hpp"
#include "util/try.hpp"

namespace kestro::shell::facilities {
namespace {

using WindowFn = std::function<Result(App&, Window&, const CommandArgs&)>;

// Without a `label` argument the caller's own window is meant. An unknown label is an error and
// does not fall back to the caller. The shared_ptr keeps the window object alive while the
// operation uses it.
std::expected<std::shared_ptr<Window>, std::string> target_window(App& app, const CommandArgs& args,
                                                                  const std::string& caller) {
  KESTRO_TRY(label, args.optional_text("label"));
  auto w = app.get_window(label.value_or(caller));
  if (!w) return std::unexpected(std::string("window not found"));
  return w;
}

void add_window_op(App& app, std::string_view name, WindowFn fn) {
  app.facilities().add(facility_key("window", name), [fn = std::move(fn)](FacilityCall& call) {
    // Arguments, label and fn are copied because the task may run after this handler has returned,
    // when `call` can be gone. Only the App is held by reference, so it must outlive the task. The
    // window is looked up inside the task, not when the request arrives.
    answer_on_main(call, [&app = call.app, args = call.args, label = call.label, fn]() -> Result {
      KESTRO_TRY(w, target_window(app, args, label));
      return fn(app, *w, args);
    });
  });
}

// Takes a plain function pointer, so only lambdas without captures fit; an operation that needs
// the App or the arguments goes through add_window_op.
void add_action(App& app, std::string_view name, void (*op)(Window&)) {
  add_window_op(app, name, [op](App&, Window& w, const CommandArgs&) -> Result {
    op(w);
    return Json(nullptr);
  });
}

Json size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }
Json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
Json monitor_json(const Monitor& m) {
  const PhysicalRect work = work_area_of(m);
  return {{"name", m.name}, {"position", position_json(m.position)}, {"size", size_json(m.size)},
          {"workArea", {{"position", position_json(work.position)}, {"size", size_json(work.size)}}},
          {"scaleFactor", m.scale_factor}};
}
Json monitor_or_null(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Json(nullptr); }

struct Dimensions {
  bool logical = true;
  double a = 0, b = 0;  // width and height, or x and y
};

// {"Logical": {first, second}}, {"Physical": {...}} or {"type": "Logical", first, second}.
std::expected<Dimensions, std::string> dimensions(const CommandArgs& args, const char* first, const char* second) {
  KESTRO_TRY(value, args.any("value"));
  // Points into `value`, which must stay alive until both numbers are read.
  const Json* body = nullptr;
  Dimensions d;
  // "Logical" is looked for first, so a value holding both members is read as logical.
  if (const Json* l = util::find_member(value, "Logical")) body = l;
  else if (const Json* p = util::find_member(value, "Physical")) body = p, d.logical = false;
  else if (const Json* t = util::find_member(value, "type"); t && t->is_string()) {
    body = &value;
    // In the tagged form the numbers lie beside "type", so the whole value is the body. {"type":
    // "Physical", "width": 800, "height": 600} gives logical = false, a = 800, b = 600.
    d.logical = t->get<std::string>() != "Physical";
  }
  if (!body) return std::unexpected(args.invalid("value", "expected a Logical or Physical value"));
  const Json* a = util::find_member(*body, first);
  const Json* b = util::find_member(*body, second);
  // Only the kind is checked here. Range is the caller's matter: a size must be positive, while a
  // position may be negative.
  if (!a || !a->is_number() || !b || !b->is_number())
    return std::unexpected(args.invalid("value", std::string("expected numbers `") + first + "` and `" + second + "`"));
  d.a = a->get<double>();
  d.b = b->get<double>();
  return d;
}

}  // namespace

// The names form the command half of the "plugin:window|..." keys, so renaming one cuts off the
// pages that call it.
void register_window_facility(App& app) {
  add_action(app, "show", [](Window& w) { w.show(); });
  add_action(app, "hide", [](Window& w) { w.hide(); });
  add_action(app, "set_focus", [](Window& w) { w.set_focus(); });
  add_action(app, "minimize", [](Window& w) { w.minimize(); });
  add_action(app, "maximize", [](Window& w) { w.maximize(); });
  add_action(app, "unmaximize", [](Window& w) { w.unmaximize(); });
  add_action(app, "toggle_maximize", [](Window& w) { w.is_maximized() ? w.unmaximize() : w.maximize(); });
  add_action(app, "internal_toggle_maximize", [](Window& w) { w.is_maximized() ? w.unmaximize() : w.maximize(); });
  add_action(app, "start_dragging", [](Window& w) { w.start_dragging(); });
  add_action(app, "close", [](Window& w) { w.close(); });
  add_window_op(app, "center", [](App&, Window& w, const CommandArgs&) -> Result {
    auto m = w.current_monitor();
    if (!m) return std::unexpected(std::string("the window is on no monitor"));
    auto size = w.outer_size();
    auto middle = [](std::int32_t start, std::uint32_t extent, std::uint32_t own) {
      // The unsigned extents are widened to signed 64 bits so that a window larger than its
      // monitor gives a negative offset instead of wrapping. Start 1920, extent 1920 and own 800
      // give 2480; start 0, extent 1920 and own 2000 give -40.
      return static_cast<std::int32_t>(start + (static_cast<std::int64_t>(extent) - static_cast<std::int64_t>(own)) / 2);
    };
    // Centres within the monitor's full size, not its work area. Adding the monitor's own position
    // keeps the window on that monitor when several lie side by side.
    w.set_position({middle(m->position.x, m->size.width, size.width), middle(m->position.y, m->size.height, size.height)});
    return Json(nullptr);
  });

  add_window_op(app, "is_maximized", [](App&, Window& w, const CommandArgs&) -> Result { return Json(w.is_maximized()); });
  add_window_op(app, "is_minimized", [](App&, Window& w, const CommandArgs&) -> Result { return Json(w.is_minimized()); });
  add_window_op(app, "is_visible", [](App&, Window& w, const CommandArgs&) -> Result { return Json(w.is_visible()); });
  add_window_op(app, "is_focused", [](App&, Window& w, const CommandArgs&) -> Result { return Json(w.is_focused()); });
  add_window_op(app, "inner_size", [](App&, Window& w, const CommandArgs&) -> Result { return size_json(w.inner_size()); });
  // Null where the window system tells no position: a page that took (0, 0)
  // for the truth would plan moves from the wrong place.
  add_window_op(app, "outer_position", [](App&, Window& w, const CommandArgs&) -> Result {
    auto position = w.outer_position();
    return position ? position_json(*position) : Json(nullptr);
  });
  add_window_op(app, "scale_factor", [](App&, Window& w, const CommandArgs&) -> Result { return Json(w.scale_factor()); });
  add_window_op(app, "current_monitor",
                [](App&, Window& w, const CommandArgs&) -> Result { return monitor_or_null(w.current_monitor()); });
  // The answer does not depend on the target window, but it is still looked up first, so an
  // unknown label fails here too. The same holds for the two operations that follow.
  add_window_op(app, "primary_monitor",
                [](App& a, Window&, const CommandArgs&) -> Result { return monitor_or_null(a.backend().primary_monitor()); });
  add_window_op(app, "available_monitors", [](App& a, Window&, const CommandArgs&) -> Result {
    // Starts as an array so that having no monitors answers [] and not null.
    Json out = Json::array();
    for (const auto& m : a.backend().monitors()) out.push_back(monitor_json(m));
    return out;
  });
  add_window_op(app, "get_all_windows", [](App& a, Window&, const CommandArgs&) -> Result { return Json(a.window_labels()); });

  add_window_op(app, "set_size", [](App&, Window& w, const CommandArgs& args) -> Result {
    KESTRO_TRY(d, dimensions(args, "width", "height"));
    if (d.a <= 0 || d.b <= 0) return std::unexpected(args.invalid("value", "a size must be positive"));
    // Window::set_size takes logical units, so only physical values are divided: 1600 by 1200 at
    // scale 2 becomes 800 by 600.
    double scale = d.logical ? 1.0 : w.scale_factor();
    w.set_size({d.a / scale, d.b / scale});
    return Json(nullptr);
  });
  add_window_op(app, "set_position", [](App&, Window& w, const CommandArgs& args) -> Result {
    KESTRO_TRY(d, dimensions(args, "x", "y"));
    // The reverse of set_size: positions are physical, so logical values are multiplied. An x of
    // 100.5 at scale 1.5 is 150.75 and rounds to 151.
    double scale = d.logical ? w.scale_factor() : 1.0;
    w.set_position({static_cast<std::int32_t>(std::lround(d.a * scale)), static_cast<std::int32_t>(std::lround(d.b * scale))});
    return Json(nullptr);
  });
  add_window_op(app, "set_always_on_top", [](App&, Window& w, const CommandArgs& args) -> Result {
    KESTRO_TRY(on, args.boolean("value"));
    w.set_always_on_top(on);
    return Json(nullptr);
  });
}

}  // namespace kestro::shell::facilities
