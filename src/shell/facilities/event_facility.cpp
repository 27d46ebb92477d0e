/*
 * Lets pages use the application's event bus through four synchronous commands. Arguments are
 * parsed first, and a bad one returns an error before the bus is touched. Listeners are registered
 * and removed under the calling page's own label, taken from the call and not from its arguments.
 */
#include "shell/facilities/event_facility.hpp"

#include <array>
#include <utility>

#include "shell/facilities/facility_kit.hpp"
#include "util/try.hpp"

namespace kestro::shell::facilities {
namespace {

// Names are compared exactly, so "window" is not accepted for "Window". The unknown-variant
// message below lists the same names and has to change along with this table.
constexpr std::array<std::pair<std::string_view, EventTarget::Kind>, 6> target_kinds{{
    {"Any", EventTarget::Kind::any},
    {"AnyLabel", EventTarget::Kind::any_label},
    {"App", EventTarget::Kind::app},
    {"Window", EventTarget::Kind::window},
    {"Webview", EventTarget::Kind::webview},
    {"WebviewWindow", EventTarget::Kind::webview_window},
}};

std::expected<EventTarget, std::string> target_arg(const CommandArgs& args) {
  const Json* v = util::find_member(args.raw(), "target");
  // Without a target, `listen` hears targeted emits to every label, and `emit_to` acts like a
  // plain emit.
  if (!v || v->is_null()) return EventTarget::any();
  auto t = event_target_from_json(*v);
  if (!t) return std::unexpected(args.invalid("target", t.error()));
  return t;
}

}  // namespace

std::expected<EventTarget, std::string> event_target_from_json(const Json& value) {
  // The bare text "main" becomes the target {any_label, "main"}.
  if (value.is_string()) return EventTarget::labelled(value.get<std::string>());
  if (!value.is_object()) return std::unexpected(util::invalid_type_text(value, "an event target"));
  const Json* kind = util::find_member(value, "kind");
  if (!kind || !kind->is_string()) return std::unexpected(std::string("missing field `kind`"));
  for (const auto& [name, k] : target_kinds) {
    if (name != kind->get<std::string>()) continue;
    EventTarget t{k, {}};
    // These two kinds need no label; one sent along is ignored.
    if (k == EventTarget::Kind::any || k == EventTarget::Kind::app) return t;
    const Json* label = util::find_member(value, "label");
    if (!label || !label->is_string()) return std::unexpected(std::string("missing field `label`"));
    t.label = label->get<std::string>();
    return t;
  }
  return std::unexpected("unknown variant `" + kind->get<std::string>() +
                         "`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`");
}

void register_event_facility(App& app) {
  add_sync(app, "event", "listen", [](FacilityCall& call) -> Result {
    KESTRO_TRY(event, call.args.text("event"));
    KESTRO_TRY(target, target_arg(call.args));
    // Stays 0 when the page sends no handler or null.
    std::uint64_t handler = 0;
    if (const Json* h = util::find_member(call.args.raw(), "handler"); h && !h->is_null()) {
      if (!h->is_number_integer() || h->get<std::int64_t>() < 0)
        return std::unexpected(call.args.invalid("handler", util::invalid_type_text(*h, "u32")));
      handler = h->get<std::uint64_t>();
    }
    // The answer is the listener id, which the page sends back as `eventId` to `unlisten`.
    return Json(call.app.events().listen_page(call.label, event, target, handler));
  });

  add_sync(app, "event", "unlisten", [](FacilityCall& call) -> Result {
    // The event name is still required, though only the id selects the listener.
    KESTRO_TRY(event, call.args.text("event"));
    (void)event;  // ids are unique across events
    KESTRO_TRY(id_value, call.args.any("eventId"));
    if (!id_value.is_number_integer() || id_value.get<std::int64_t>() < 0)
      return std::unexpected(call.args.invalid("eventId", util::invalid_type_text(id_value, "u64")));
    // The result is dropped: an unknown id, or one belonging to another page, removes nothing and
    // is still answered with null.
    call.app.events().unlisten_page(call.label, id_value.get<std::uint64_t>());
    return Json(nullptr);
  });

  add_sync(app, "event", "emit", [](FacilityCall& call) -> Result {
    KESTRO_TRY(event, call.args.text("event"));
    // An emit without a payload delivers JSON null.
    call.app.emit(event, call.args.raw().value("payload", Json(nullptr)));
    return Json(nullptr);
  });

  add_sync(app, "event", "emit_to", [](FacilityCall& call) -> Result {
    KESTRO_TRY(event, call.args.text("event"));
    KESTRO_TRY(target, target_arg(call.args));
    Json payload = call.args.raw().value("payload", Json(nullptr));
    // Only the label survives for the four labelled kinds, so {kind: "Window", label: "main"} also
    // reaches a listener whose target is {kind: "Webview", label: "main"}. `App` is refused
    // because it carries no label to send to.
    switch (target.kind) {
      case EventTarget::Kind::any: call.app.emit(event, payload); break;
      case EventTarget::Kind::app:
        return std::unexpected(call.args.invalid("target", "events are sent to a label or to any target"));
      default: call.app.emit_to(target.label, event, payload); break;
    }
    return Json(nullptr);
  });
}

}  // namespace kestro::shell::facilities
