/*
 * Splits URLs into normalised parts and compares them with compiled patterns. parse_url() and
 * UrlPattern::compile() share the helpers for scheme, authority and port, so both sides reach
 * matches() in the same form and plain comparison is enough. Scheme and host are lowercased and
 * default ports dropped, while the path keeps its case. A URL that cannot be split matches
 * nothing.
 */
#include "context/url_pattern.hpp"

#include <algorithm>
#include <cctype>

#include "util/ascii_text.hpp"

namespace kestro::context {
namespace {

// The test for empty must come before s[0] is read. A bare "localhost:80" passes, so parse_url()
// takes "localhost" as the scheme and "80" as the path.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// Strips leading zeros but leaves the last digit, then drops the scheme's own port: "0443" under
// https becomes "443" and then empty, while "0" stays "0".
std::string normal_port(std::string_view scheme, std::string_view port) {
  std::string_view p = port;
  while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
  if (p == default_port(scheme)) return {};
  return std::string(p);
}

struct Authority {
  std::string host;
  std::optional<std::string> port;  // absent: no ":" at all
};

// host[:port], the host possibly a bracketed IPv6 literal.
std::optional<Authority> split_authority(std::string_view a) {
  Authority out;
  std::string_view host = a, rest;
  // A bracketed literal holds colons itself, so it is cut at the bracket before a port is looked
  // for: "[::1]:8080" gives host "[::1]" and port "8080".
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(0, close + 1);
    rest = a.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else if (auto colon = a.find(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    rest = a.substr(colon);
  }
  out.host = util::ascii_lower(host);
  if (rest.starts_with(':')) out.port = std::string(rest.substr(1));
  return out;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return std::nullopt;
  UrlParts out;
  out.scheme = util::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Query and fragment go before the authority is cut, so a slash or "@" inside them cannot shift
  // the split.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Forms such as mailto: have no host; all that follows the colon is the path.
  if (!rest.starts_with("//")) {
    out.path = std::string(rest);
    return out;
  }
  rest.remove_prefix(2);
  auto path_at = rest.find('/');
  std::string_view authority = rest.substr(0, path_at);
  // Credentials in the address name no host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto parts = split_authority(authority);
  if (!parts || parts->host.empty()) return std::nullopt;
  if (parts->port && !parts->port->empty() && !util::all_ascii_digits(*parts->port)) return std::nullopt;
  out.has_authority = true;
  out.host = parts->host;
  // No port, an empty port and the default port all end as an empty string.
  out.port = normal_port(out.scheme, parts->port.value_or(""));
  out.path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  return out;
}

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected("invalid URL pattern \"" + std::string(text) + "\": " + std::string(why));
  };
  UrlPattern p;
  p.source_ = std::string(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return fail("no scheme");
  p.scheme_ = util::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // parse_url() drops these parts from a URL, so a pattern holding them would have nothing to
  // compare with.
  if (rest.find_first_of("?#") != std::string_view::npos) return fail("query and fragment patterns are not supported");

  std::string_view path = rest;
  if (rest.starts_with("//")) {
    p.has_authority_ = true;
    rest.remove_prefix(2);
    auto path_at = rest.find('/');
    std::string_view authority = rest.substr(0, path_at);
    path = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
    if (authority.find('@') != std::string_view::npos) return fail("credentials are not supported");
    auto parts = split_authority(authority);
    if (!parts || parts->host.empty()) return fail("no host");

    std::string_view host = parts->host;
    if (host == "*") {
      p.host_kind_ = Host::any;
    } else if (host.starts_with("*.") && host.find('*', 1) == std::string_view::npos && host.size() > 2) {
      p.host_kind_ = Host::subdomain;
      // The "*." is dropped here, and matches() asks for the dot again.
      p.host_ = std::string(host.substr(2));
    } else if (host.find('*') == std::string_view::npos) {
      p.host_ = std::string(host);
    } else {
      return fail("a host wildcard must be \"*\" or a leading \"*.\"");
    }

    // Only a numeric port clears any_port_, and a default one is stored as empty, the form
    // parse_url() gives it.
    if (parts->port && *parts->port != "*") {
      if (!util::all_ascii_digits(*parts->port)) return fail("the port must be digits or \"*\"");
      p.any_port_ = false;
      p.port_ = normal_port(p.scheme_, *parts->port);
    }
    // A lone slash counts as no path and so admits any path.
    if (path == "/") path = {};
  }

  if (path.empty() || path == "*" || path == "/*") {
    p.path_kind_ = Text::any;
  } else if (path.ends_with('*') && path.find('*') == path.size() - 1) {
    p.path_kind_ = Text::prefix;
    p.path_ = std::string(path.substr(0, path.size() - 1));
  } else if (path.find('*') == std::string_view::npos) {
    p.path_kind_ = Text::exact;
    p.path_ = std::string(path);
  } else {
    return fail("a path wildcard must stand at its end");
  }
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parts = parse_url(url);
  return parts && matches(*parts);
}

bool UrlPattern::matches(const UrlParts& url) const {
  // A pattern without "//" matches only URLs without it, and the other way round.
  if (url.scheme != scheme_ || url.has_authority != has_authority_) return false;
  if (has_authority_) {
    switch (host_kind_) {
      case Host::any:
        break;
      case Host::exact:
        if (url.host != host_) return false;
        break;
      case Host::subdomain:
        // For a host_ of "x.yz", "a.x.yz" passes with its dot at index 6 - 4 - 1 = 1; "abx.yz" has
        // a "b" there, and "x.yz" itself is too short.
        if (url.host.size() <= host_.size() + 1 || !url.host.ends_with(host_) ||
            url.host[url.host.size() - host_.size() - 1] != '.')
          return false;
        break;
    }
    if (!any_port_ && url.port != port_) return false;
  }
  switch (path_kind_) {
    case Text::any:
      return true;
    case Text::exact:
      return url.path == path_;
    case Text::prefix:
      return url.path.starts_with(path_);
  }
  return false;
}

}  // namespace kestro::context
