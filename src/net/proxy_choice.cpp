/*
 * Chooses between a direct connection and a proxy for a URL. proxy_for settles loopback first,
 * then the environment's variables, and asks the desktop's resolver only when no proxy variable is
 * set. Both later steps look the URL up through GLib and turn the answer back into a form libcurl
 * takes. The variables are read afresh on each call, so the process environment is the shared
 * state; exempt_loopback_from_proxy_variables rewrites it and must run before other threads may
 * read it.
 */
#include "net/proxy_choice.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/ascii_text.hpp"

namespace kestro::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Owns a string allocated by curl_url_get, which has to be released with curl_free. The destructor
// does so on success and failure alike, and a null pointer is accepted.
struct CurlString {
  char* text = nullptr;
  ~CurlString() { curl_free(text); }
};

// A part the URL lacks stays empty, and a missing port stays 0.
struct UrlParts {
  std::string scheme, host, user, password;
  unsigned port = 0;
};

// The parts of a URL; a proxy may come without its scheme (then http).
std::optional<UrlParts> url_parts(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  // The flags admit schemes this libcurl cannot transfer itself, and addresses written without a
  // scheme.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    CurlString value;
    if (curl_url_get(handle.get(), part, &value.text, flags) == CURLUE_OK && value.text) out = value.text;
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_USER, parts.user, CURLU_URLDECODE);
  get(CURLUPART_PASSWORD, parts.password, CURLU_URLDECODE);
  // No default port is asked for, so a URL that names none leaves this empty and parts.port at 0.
  std::string port;
  get(CURLUPART_PORT, port, 0);
  if (!port.empty()) parts.port = static_cast<unsigned>(std::strtoul(port.c_str(), nullptr, 10));
  parts.scheme = util::ascii_lower(parts.scheme);
  return parts;
}

// An empty variable counts as unset, so an empty lower-case one gives way to the upper-case one. A
// null `upper` means that only the lower-case name is read.
std::string variable(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if ((!value || !*value) && upper) value = std::getenv(upper);
  return value && *value ? std::string(value) : std::string();
}

// Empty items are dropped: "a,,b," gives "a" and "b".
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = util::trim_blanks(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The environment's proxies as one GLib resolver, which matches the
// exceptions (names with their sub-domains, addresses, ranges) as GLib's
// own resolvers do. The answer is the variable's own text, for libcurl.
std::string environment_choice(const EnvironmentProxies& proxies, std::string_view url) {
  // A "*" entry is settled here, without relying on how GLib would read it in the list.
  if (proxies.bypass_all) return {};
  std::vector<const char*> ignore;
  for (const auto& entry : proxies.bypass) ignore.push_back(entry.c_str());
  // GLib reads the list up to a null pointer. The other pointers borrow from proxies.bypass, which
  // outlives this call.
  ignore.push_back(nullptr);
  const std::string fallback = proxies.fallback.empty() ? std::string() : glib_proxy_uri(proxies.fallback);
  GProxyResolver* resolver =
      g_simple_proxy_resolver_new(fallback.empty() ? nullptr : fallback.c_str(), const_cast<char**>(ignore.data()));
  const std::string http = proxies.http.empty() ? std::string() : glib_proxy_uri(proxies.http);
  const std::string https = proxies.https.empty() ? std::string() : glib_proxy_uri(proxies.https);
  if (!http.empty()) g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(resolver), "http", http.c_str());
  if (!https.empty()) g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(resolver), "https", https.c_str());
  const std::string text(url);
  gchar** answer = g_proxy_resolver_lookup(resolver, text.c_str(), nullptr, nullptr);
  // A failed lookup gives a null answer and is treated as a direct connection.
  std::string chosen = answer && answer[0] ? answer[0] : "direct://";
  g_strfreev(answer);
  g_object_unref(resolver);
  if (!http.empty() && chosen == http) return proxies.http;
  if (!https.empty() && chosen == https) return proxies.https;
  if (!fallback.empty() && chosen == fallback) return proxies.fallback;
  return {};
}

// The first of the desktop's answers that libcurl can use.
std::string desktop_choice(std::string_view url) {
  // GLib owns the default resolver, so unlike the one made in environment_choice it is not
  // released here.
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (!resolver) return {};
  const std::string text(url);
  gchar** answer = g_proxy_resolver_lookup(resolver, text.c_str(), nullptr, nullptr);
  std::string chosen;
  for (gchar** entry = answer; entry && *entry; ++entry) {
    const std::string_view proxy(*entry);
    // The answers come in order of preference, so a direct connection ends the search with
    // `chosen` empty. Entries with a scheme not listed below are passed over.
    if (proxy.starts_with("direct://")) break;
    // GLib hands names over to a SOCKS 5 proxy: libcurl's socks5h.
    if (proxy.starts_with("socks5://")) {
      chosen = "socks5h://" + std::string(proxy.substr(9));
      break;
    }
    if (proxy.starts_with("http://") || proxy.starts_with("https://") || proxy.starts_with("socks4a://") ||
        proxy.starts_with("socks4://")) {
      chosen = std::string(proxy);
      break;
    }
  }
  g_strfreev(answer);
  return chosen;
}

}  // namespace

// A URL that cannot be parsed does not count as loopback.
bool url_is_loopback(std::string_view url) {
  auto parts = url_parts(url);
  return parts && is_loopback_host(parts->host);
}

// Judges the text alone, without a name lookup: a name that merely resolves to loopback is not
// recognised.
bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A final dot marks a fully qualified name, so "localhost." is the same host.
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string name = util::ascii_lower(host);
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    // An IPv4 address written in IPv6 form reaches the IPv4 host it names.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

const std::vector<std::string>& loopback_bypass() {
  // 127.0.0.1 on its own too: libproxy's lists take no address ranges.
  static const std::vector<std::string> names{"localhost", "127.0.0.1", "127.0.0.0/8", "::1"};
  return names;
}

std::optional<EnvironmentProxies> environment_proxies() {
  EnvironmentProxies proxies;
  // libcurl reads only the lower-case http_proxy: a CGI program's
  // environment has HTTP_PROXY from a request header.
  proxies.http = variable("http_proxy", nullptr);
  proxies.https = variable("https_proxy", "HTTPS_PROXY");
  proxies.fallback = variable("all_proxy", "ALL_PROXY");
  // Exceptions alone do not count: with only no_proxy set, the decision is left to the desktop.
  if (proxies.http.empty() && proxies.https.empty() && proxies.fallback.empty()) return std::nullopt;
  proxies.bypass = loopback_bypass();
  for (auto& entry : split_list(variable("no_proxy", "NO_PROXY"))) {
    // The comparison has to come before the entry is moved into the list.
    if (entry == "*") proxies.bypass_all = true;
    proxies.bypass.push_back(std::move(entry));
  }
  return proxies;
}

void exempt_loopback_from_proxy_variables() {
  if (!environment_proxies()) return;
  std::string list;
  for (const auto& name : loopback_bypass()) list += (list.empty() ? "" : ",") + name;
  if (const std::string user = variable("no_proxy", "NO_PROXY"); !user.empty()) list += "," + user;
  ::setenv("no_proxy", list.c_str(), 1);
  ::setenv("NO_PROXY", list.c_str(), 1);
}

// Repeats the first two steps of proxy_for; a change to their order or conditions there must be
// made here too.
bool decided_at_once(std::string_view url) { return url_is_loopback(url) || environment_proxies().has_value(); }

std::string proxy_for(std::string_view url) {
  if (url_is_loopback(url)) return {};
  // Once a proxy variable is set the desktop is not asked, even if the environment's answer is a
  // direct connection.
  if (auto proxies = environment_proxies()) return environment_choice(*proxies, url);
  return desktop_choice(url);
}

std::string glib_proxy_uri(std::string_view proxy) {
  std::string uri(proxy);
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return "http://" + uri;
  const std::string scheme = util::ascii_lower(uri.substr(0, scheme_end));
  if (scheme == "socks5h") return "socks5" + uri.substr(scheme_end);
  if (scheme == "socks") return "socks5" + uri.substr(scheme_end);
  return scheme + uri.substr(scheme_end);
}

std::string proxy_display(std::string_view proxy) {
  auto parts = url_parts(proxy);
  // The input is not echoed when it cannot be read, since it may contain a password.
  if (!parts || parts->host.empty()) return "(unreadable proxy address)";
  return parts->port ? parts->host + ":" + std::to_string(parts->port) : parts->host;
}

// Goes through the http, https and fallback proxies in that order and returns the first that has a
// user name and matches. Host names compare without regard to case. A `port` of 0 matches whatever
// port the proxy has; any other value must equal the port written in the proxy's URL.
std::optional<ProxyCredentials> environment_proxy_credentials(std::string_view host, unsigned port) {
  auto proxies = environment_proxies();
  if (!proxies) return std::nullopt;
  for (const std::string* proxy : {&proxies->http, &proxies->https, &proxies->fallback}) {
    if (proxy->empty()) continue;
    auto parts = url_parts(*proxy);
    if (!parts || parts->user.empty()) continue;
    if (util::ascii_lower(parts->host) == util::ascii_lower(host) && (parts->port == port || port == 0))
      return ProxyCredentials{parts->user, parts->password};
  }
  return std::nullopt;
}

}  // namespace kestro::net
