// What every view of one backend shares: the web context (one web process
// pool, our URI schemes), where its reports go, and the rules its pages run
// under. Internal to the GTK backend.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/backend.hpp"

namespace kestro::shell::gtk {

inline constexpr const char* script_handler_name = "kestro";

struct ViewEnvironment {
  WebKitWebContext* context = nullptr;
  BackendHost* host = nullptr;
  std::vector<std::string> local_origins;  // our own origin first
  std::vector<std::string> opener;
  bool automation = false;
  std::string page_settings = "{}";  // JSON object text, see GtkBackendOptions
  // A live view that a new view should share its web process with, if any.
  std::function<WebKitWebView*()> related_view;
};

// Resolves a window's page: a path of our own origin ("index.html",
// "/home.html") or a full address.
std::string page_address(const std::string& url, const std::string& own_origin);

// A new view for `environment`: in the web process of a related view when
// there is one, controlled by automation in test sessions.
WebKitWebView* new_web_view(const ViewEnvironment& environment, WebKitUserContentManager* content,
                            WebKitSettings* settings);

}  // namespace kestro::shell::gtk
