// The scripts a view runs for the bridge: the bootstrap injected at document
// start (bootstrap.js with the view's settings) and the one-line delivery of
// an event to a page listener.
#pragma once

#include <string>
#include <vector>

#include "shell/window.hpp"

namespace kestro::shell::gtk {

struct BootstrapConfig {
  std::string label;
  std::string token;
  std::vector<std::string> origins;  // where the bridge switches itself on
  std::string handler;               // script message handler name
  // JSON object text handed to the pages, frozen, as window.__KESTRO__.settings.
  std::string settings = "{}";
};

std::string bootstrap_source(const BootstrapConfig& config);

// Calls window.__KESTRO_INTERNALS__.deliver in the view's main frame when
// that frame shows one of `origins`; the payload travels as a JSON string
// literal, so no payload text can become script.
std::string delivery_script(const EventDelivery& delivery, const std::vector<std::string>& origins);

// A fresh random token for one view (32 hexadecimal characters).
std::string new_view_token();

}  // namespace kestro::shell::gtk
