/*
 * Keeps native and page listeners in one list guarded by one mutex, with ids drawn from a single
 * counter. An emit copies the matching listeners under the lock and delivers to the copies after
 * releasing it. A listener removed in between can therefore still receive that one event.
 */
#include "shell/events.hpp"

#include <algorithm>

namespace kestro::shell {

// The labelled kinds are not told apart: a `window` and a `webview` target labelled "main" both
// match "main". An `app` target matches no label, whatever its own label holds.
bool EventTarget::matches_label(const std::string& to_label) const {
  return kind == Kind::any || (kind != Kind::app && label == to_label);
}

std::uint64_t EventBus::listen(std::string event, EventTarget target, NativeHandler handler) {
  std::lock_guard lk(mutex_);
  auto id = next_id_++;
  // The empty page label marks the listener as native, which is what `deliver` branches on.
  listeners_.push_back({id, std::move(event), std::move(target), {}, std::move(handler), 0});
  return id;
}

// The page label must not be empty, or `deliver` would take the listener for a native one and,
// finding no callback, skip it.
std::uint64_t EventBus::listen_page(std::string page_label, std::string event, EventTarget target,
                                    std::uint64_t handler) {
  std::lock_guard lk(mutex_);
  auto id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(target), std::move(page_label), {}, handler});
  return id;
}

void EventBus::unlisten(std::uint64_t id) {
  std::lock_guard lk(mutex_);
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

bool EventBus::unlisten_page(const std::string& page_label, std::uint64_t id) {
  std::lock_guard lk(mutex_);
  return std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.page_label == page_label; }) > 0;
}

void EventBus::forget_page(const std::string& page_label) {
  std::lock_guard lk(mutex_);
  // Native listeners are stored with an empty page label, so an empty argument here would erase
  // all of them.
  std::erase_if(listeners_, [&](const Listener& l) { return l.page_label == page_label; });
}

bool EventBus::page_listening(const std::string& page_label, std::uint64_t id) {
  std::lock_guard lk(mutex_);
  return std::ranges::any_of(listeners_, [&](const Listener& l) { return l.id == id && l.page_label == page_label; });
}

void EventBus::emit(const std::string& event, const std::string& payload_json) {
  std::vector<Listener> chosen;
  {
    std::lock_guard lk(mutex_);
    // Targets are not consulted: a plain emit also reaches listeners bound to a label or to `app`.
    for (const auto& l : listeners_)
      if (l.event == event) chosen.push_back(l);
  }
  deliver(chosen, event, payload_json);
}

void EventBus::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
  std::vector<Listener> chosen;
  {
    std::lock_guard lk(mutex_);
    for (const auto& l : listeners_)
      if (l.event == event && l.target.matches_label(label)) chosen.push_back(l);
  }
  deliver(chosen, event, payload_json);
}

// Handlers run outside the lock so that they may listen or emit themselves.
void EventBus::deliver(const std::vector<Listener>& chosen, const std::string& event,
                       const std::string& payload_json) {
  for (const auto& l : chosen) {
    // Calls follow registration order, on the emitting thread. An empty native callback or an
    // unset sink drops the delivery silently.
    if (l.page_label.empty()) {
      if (l.handler) l.handler(payload_json);
    } else if (sink_) {
      sink_(l.page_label, EventDelivery{l.id, l.page_handler, event, payload_json});
    }
  }
}

}  // namespace kestro::shell
