// Named events between the application and its pages. Listeners are native
// callbacks or page listeners (delivered to one window's page); a listener's
// target decides which targeted emits reach it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/window.hpp"

namespace kestro::shell {

struct EventTarget {
  enum class Kind { any, any_label, app, window, webview, webview_window };
  Kind kind = Kind::any;
  std::string label;

  static EventTarget any() { return {}; }
  static EventTarget labelled(std::string l) { return {Kind::any_label, std::move(l)}; }
  // Does an emit to `to_label` reach a listener with this target?
  bool matches_label(const std::string& to_label) const;
};

class EventBus {
 public:
  using NativeHandler = std::function<void(const std::string& payload_json)>;
  using PageSink = std::function<void(const std::string& page_label, const EventDelivery&)>;

  explicit EventBus(PageSink sink) : sink_(std::move(sink)) {}

  std::uint64_t listen(std::string event, EventTarget target, NativeHandler handler);
  // `handler`: the page's callback number, handed back with every delivery.
  std::uint64_t listen_page(std::string page_label, std::string event, EventTarget target, std::uint64_t handler = 0);
  void unlisten(std::uint64_t id);
  // Removes the listener only when it belongs to that page, so a page can never
  // drop the application's own listeners or another window's.
  bool unlisten_page(const std::string& page_label, std::uint64_t id);
  // Drops every listener of a page (its window went away or reloaded).
  void forget_page(const std::string& page_label);
  // Whether listener `id` of that page is still there.
  bool page_listening(const std::string& page_label, std::uint64_t id);

  // To every listener of `event`.
  void emit(const std::string& event, const std::string& payload_json);
  // To the listeners whose target is `label` (and those listening to any target).
  void emit_to(const std::string& label, const std::string& event, const std::string& payload_json);

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    EventTarget target;
    std::string page_label;  // empty: native
    NativeHandler handler;
    std::uint64_t page_handler = 0;
  };
  void deliver(const std::vector<Listener>& chosen, const std::string& event, const std::string& payload_json);

  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
  PageSink sink_;
};

}  // namespace kestro::shell
