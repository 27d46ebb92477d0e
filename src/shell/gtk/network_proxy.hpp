// The web views' proxy: the application's one decision (net/proxy_choice.hpp).
#pragma once

#include <webkit2/webkit2.h>

namespace kestro::shell::gtk {

// Gives the context's network the environment's proxies with this machine's
// loopback among the exceptions; without proxy variables WebKit keeps the
// desktop's, as GLib's default resolver answers them.
void apply_proxy_settings(WebKitWebContext* context);

// Answers a proxy's request for credentials from the proxy's URL (kept in
// memory for the session only), once: a refused answer ends with the
// proxy's error, never with a prompt or a loop.
void answer_proxy_authentication(WebKitWebView* view);

}  // namespace kestro::shell::gtk
