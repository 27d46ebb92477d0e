/*
 * Settles what a new window needs from its environment: the full address of its first page, and a
 * web view placed either in a related view's process or in the shared context.
 */
#include "shell/gtk/view_environment.hpp"

#include "shell/gtk/network_proxy.hpp"

namespace kestro::shell::gtk {

std::string page_address(const std::string& url, const std::string& own_origin) {
  if (url.find("://") != std::string::npos || url.starts_with("about:")) return url;
  std::string path = url.empty() ? "index.html" : url;
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return own_origin + path;
}

WebKitWebView* new_web_view(const ViewEnvironment& environment, WebKitUserContentManager* content,
                            WebKitSettings* settings) {
  // The context, related view and content manager are construct-only properties, so they must be
  // passed while the object is created and cannot be set afterwards.
  WebKitWebView* related = environment.related_view ? environment.related_view() : nullptr;
  GObject* view = nullptr;
  if (related) {
    // A related view takes its context and its automation state from the
    // view it is related to; setting them again is an error.
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                                 "settings", settings, nullptr));
  } else {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", environment.context, "user-content-manager",
                                 content, "settings", settings, "is-controlled-by-automation",
                                 environment.automation ? TRUE : FALSE, nullptr));
  }
  answer_proxy_authentication(WEBKIT_WEB_VIEW(view));
  return WEBKIT_WEB_VIEW(view);
}

}  // namespace kestro::shell::gtk
