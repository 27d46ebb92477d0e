// Events for the pages ("plugin:event|..."): listen, unlisten, emit, emit_to.
// A page's listener is bound to its window; its target decides which
// targeted emits reach it ({kind: "Any"} hears every emit_to, {kind:
// "AnyLabel" / "Window" / "Webview" / "WebviewWindow", label} only those to
// that label). A page can only remove its own listeners.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace kestro::shell::facilities {

// {kind, label} as the pages send it; a bare text is a label ("AnyLabel").
std::expected<EventTarget, std::string> event_target_from_json(const Json& value);

void register_event_facility(App& app);

}  // namespace kestro::shell::facilities
