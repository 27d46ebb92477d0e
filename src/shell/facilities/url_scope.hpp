// URL scopes: which addresses a granted call may reach. Scope values are
// {"url": pattern} objects (a bare text is taken the same way).
//
// For requests a pattern is matched part by part against the parsed URL:
// scheme, host, port and path, where "*" stands for any run of characters. A
// pattern without a port admits only the scheme's default port ("http://*"),
// "*" as the port admits any ("http://*:*"); a pattern without a path, or
// with the path "/", admits every path. Because the URL is parsed the way the
// transfer parses it, tricks such as "http://127.0.0.1:80@elsewhere/" are
// judged by the host they really reach.
//
// For the opener a pattern is matched against the whole URL text
// ("mailto:*", "https://*"). Deny values win over allow values.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/facility.hpp"

namespace kestro::shell::facilities {

// "*" matches any run of characters (also none); everything else is literal.
bool wildcard_match(std::string_view pattern, std::string_view text);

struct ParsedUrl {
  std::string normalized;  // the URL as the transfer will send it
  std::string scheme;      // lower case
  std::string host;        // lower case; IPv6 addresses in brackets
  std::string port;        // empty for the scheme's default port
  std::string path;
};

// Fails with the parser's text for anything that is no absolute URL.
std::expected<ParsedUrl, std::string> parse_url(std::string_view url);

// `reference` (a redirect's Location: absolute, or relative to `base`) as an absolute URL.
std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference);

class UrlPattern {
 public:
  static std::optional<UrlPattern> compile(std::string_view pattern);
  bool matches(const ParsedUrl& url) const;

 private:
  std::string scheme_, host_, port_, path_;
  bool opaque_ = false;  // "mailto:*": everything after the scheme is `path_`
};

class UrlScope {
 public:
  static UrlScope of(const GrantedScopes& scopes);
  bool admits(const ParsedUrl& url) const;

 private:
  std::vector<UrlPattern> allow_, deny_;
};

// The opener's rule: the "url" values as patterns over the whole URL text.
bool url_text_admitted(const GrantedScopes& scopes, std::string_view url);

}  // namespace kestro::shell::facilities
