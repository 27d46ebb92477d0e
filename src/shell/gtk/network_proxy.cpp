/*
 * Carries the proxies of the environment into WebKit in two steps. The addresses are set once on
 * the context's data manager, while credentials are looked up only when a proxy asks for them,
 * which WebKit signals on the view; so each view needs its own handler.
 */
#include "shell/gtk/network_proxy.hpp"

#include <string>
#include <vector>

#include "net/proxy_choice.hpp"

namespace kestro::shell::gtk {
namespace {

gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  // FALSE leaves a website's own login request to WebKit's default handling; TRUE below means the
  // request has been dealt with.
  if (!webkit_authentication_request_is_for_proxy(request)) return FALSE;
  // A retry means the proxy refused the earlier answer. The lookup would give the same credentials
  // again, so the request is cancelled.
  if (webkit_authentication_request_is_retry(request)) {
    webkit_authentication_request_cancel(request);
    return TRUE;
  }
  auto credentials = net::environment_proxy_credentials(webkit_authentication_request_get_host(request),
                                                        webkit_authentication_request_get_port(request));
  if (!credentials) {
    webkit_authentication_request_cancel(request);
    return TRUE;
  }
  WebKitCredential* credential = webkit_credential_new(credentials->user.c_str(), credentials->password.c_str(),
                                                       WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
  webkit_authentication_request_authenticate(request, credential);
  webkit_credential_free(credential);
  return TRUE;
}

}  // namespace

void apply_proxy_settings(WebKitWebContext* context) {
  auto proxies = net::environment_proxies();
  if (!proxies) return;
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  if (proxies->bypass_all) {
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  // These pointers borrow from `proxies->bypass`, which must stay unchanged until the settings are
  // built. The closing null marks the end of the list.
  std::vector<const char*> ignore;
  for (const auto& entry : proxies->bypass) ignore.push_back(entry.c_str());
  ignore.push_back(nullptr);
  const std::string fallback = proxies->fallback.empty() ? std::string() : net::glib_proxy_uri(proxies->fallback);
  // A missing fallback is passed as null, because an empty string is not a proxy address.
  WebKitNetworkProxySettings* settings =
      webkit_network_proxy_settings_new(fallback.empty() ? nullptr : fallback.c_str(), ignore.data());
  // A WebSocket connects as the http(s) request it starts with.
  const std::string http = proxies->http.empty() ? std::string() : net::glib_proxy_uri(proxies->http);
  const std::string https = proxies->https.empty() ? std::string() : net::glib_proxy_uri(proxies->https);
  // A scheme without a proxy of its own gets no entry and uses the fallback: with only `http` set,
  // http and ws go to that proxy, https and wss to the fallback.
  for (const char* scheme : {"http", "ws"})
    if (!http.empty()) webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme, http.c_str());
  for (const char* scheme : {"https", "wss"})
    if (!https.empty()) webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme, https.c_str());
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

void answer_proxy_authentication(WebKitWebView* view) {
  g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), nullptr);
}

}  // namespace kestro::shell::gtk
