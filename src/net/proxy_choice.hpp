// The application's one proxy decision, for the HTTP client and the web views
// alike. This machine's loopback (localhost, 127.0.0.0/8, ::1) is always
// reached directly. Other addresses use the environment's proxy variables
// when it sets any, read as libcurl reads them (http_proxy for http,
// https_proxy or HTTPS_PROXY for https, all_proxy or ALL_PROXY for the rest,
// no_proxy or NO_PROXY for the exceptions); else the desktop's proxy, as
// GLib's default resolver answers for that address (GNOME's settings, or
// libproxy elsewhere).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::net {

// A host name or address (IPv6 with or without its brackets) of this machine's loopback.
bool is_loopback_host(std::string_view host);

// Whether `url` names a host of this machine's loopback.
bool url_is_loopback(std::string_view url);

// The environment's proxies, when it names any. Values are as the user wrote
// them (a proxy without a scheme is an HTTP proxy); `bypass` holds the
// no-proxy entries after this machine's loopback names.
struct EnvironmentProxies {
  std::string http;
  std::string https;
  std::string fallback;
  std::vector<std::string> bypass;
  bool bypass_all = false;  // no_proxy "*"
};
std::optional<EnvironmentProxies> environment_proxies();

// Puts this machine's loopback at the head of no_proxy and NO_PROXY when the
// environment names a proxy. GIO's resolver outside GNOME (libproxy) reads
// the same variables and knows no exception of its own: the toolkit's own
// connections (the automation's to its driver, say) and the web views under
// the desktop's settings would go to the proxy. Changes the environment:
// call it first thing in main.
void exempt_loopback_from_proxy_variables();

// The loopback names every no-proxy list of ours starts with, in the forms
// GLib's and libcurl's lists take.
const std::vector<std::string>& loopback_bypass();

// The proxy for `url`: empty for a direct connection, else a proxy URL as
// libcurl takes it, credentials included. Without proxy variables this asks
// the desktop's resolver, which may consult an outside party (a PAC script):
// call it where waiting is allowed, unless decided_at_once(url).
std::string proxy_for(std::string_view url);

// Whether proxy_for(url) answers without asking the desktop.
bool decided_at_once(std::string_view url);

// A proxy URL in the form GLib takes (a scheme added where it is missing;
// "socks5h" is GLib's "socks5", which lets the proxy resolve names).
std::string glib_proxy_uri(std::string_view proxy);

// "host:port" of a proxy URL, without its credentials: the form for texts.
std::string proxy_display(std::string_view proxy);

struct ProxyCredentials {
  std::string user;
  std::string password;
};
// The credentials of an environment proxy at `host`:`port`, if it has any.
std::optional<ProxyCredentials> environment_proxy_credentials(std::string_view host, unsigned port);

}  // namespace kestro::net
