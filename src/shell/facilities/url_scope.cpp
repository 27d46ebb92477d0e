/*
 * Decides whether a URL lies within the scopes granted to a call. For requests, parse_url splits
 * the text with libcurl's URL parser and UrlScope::admits compares the parts with patterns built
 * by UrlPattern::compile. url_text_admitted takes a shorter path, matching the raw scope text
 * against the whole URL without parsing either. Both paths share wildcard_match, look at deny
 * values before allow values, and refuse when nothing matches.
 */
#include "shell/facilities/url_scope.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "shell/facilities/path_scope.hpp"
#include "util/ascii_text.hpp"

namespace kestro::shell::facilities {

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one back-tracking point: the last "*" seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      // The star's run starts out empty, so matching nothing is tried first.
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the star take one more character and try the rest of the pattern again. With "a*c" and
      // "abcbc" the first "c" uses up the pattern while text is left, so mark moves on until the
      // last "c" fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means the text ended too early; an empty pattern matches only an empty text.
  return p == pattern.size();
}

namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part and returns curl's buffer with curl_free, so callers hold nothing of curl's. A
// part the URL lacks gives nullopt, and the caller picks the fallback.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  std::string text(url);
  // The flag lets in schemes this libcurl cannot transfer, so that the patterns judge them and not
  // the parser.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  ParsedUrl p;
  p.normalized = url_part(u.get(), CURLUPART_URL).value_or(text);
  p.scheme = util::ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  p.host = util::ascii_lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
  p.port = url_part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  p.path = url_part(u.get(), CURLUPART_PATH).value_or("/");
  return p;
}

std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  std::string b(base), r(reference);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  // With a URL already set, a relative one is resolved against it.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  auto out = url_part(u.get(), CURLUPART_URL);
  if (!out) return std::unexpected(std::string("cannot resolve ") + r);
  return *out;
}

std::optional<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  auto colon = pattern.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlPattern p;
  p.scheme_ = util::ascii_lower(std::string(pattern.substr(0, colon)));
  std::string_view rest = pattern.substr(colon + 1);
  if (!rest.starts_with("//")) {
    p.opaque_ = true;
    p.path_ = std::string(rest);
    return p;
  }
  rest.remove_prefix(2);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  std::string_view host = authority, port;
  // An IPv6 address has colons of its own, so the port is sought only after the bracket:
  // "[::1]:80" gives host "[::1]" and port "80".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  p.host_ = util::ascii_lower(std::string(host));
  p.port_ = std::string(port);
  // Query and fragment are cut off because ParsedUrl::path holds neither.
  p.path_ = std::string(after.substr(0, after.find_first_of("?#")));
  return p;
}

bool UrlPattern::matches(const ParsedUrl& url) const {
  if (!wildcard_match(scheme_, url.scheme)) return false;
  if (opaque_) {
    // The part after "scheme:" of the normalised text.
    std::string_view after = std::string_view(url.normalized).substr(std::min(url.normalized.size(), url.scheme.size() + 1));
    return wildcard_match(path_, after);
  }
  if (!wildcard_match(host_, url.host)) return false;
  // An empty pattern port accepts only an empty URL port; "*" matches the empty text too, so it
  // covers default and explicit ports.
  if (port_.empty() ? !url.port.empty() : !wildcard_match(port_, url.port)) return false;
  if (path_.empty() || path_ == "/") return true;
  return wildcard_match(path_, url.path);
}

// Command and global values are pooled, so a deny from one set also overrules an allow from the
// other.
UrlScope UrlScope::of(const GrantedScopes& scopes) {
  UrlScope s;
  auto collect = [](const std::vector<Json>& values, std::vector<UrlPattern>& into) {
    for (const auto& v : values)
      if (auto text = scope_text(v, "url"))
        if (auto p = UrlPattern::compile(*text)) into.push_back(std::move(*p));
  };
  collect(scopes.command.allow, s.allow_);
  collect(scopes.global.allow, s.allow_);
  collect(scopes.command.deny, s.deny_);
  collect(scopes.global.deny, s.deny_);
  return s;
}

bool UrlScope::admits(const ParsedUrl& url) const {
  for (const auto& p : deny_)
    if (p.matches(url)) return false;
  for (const auto& p : allow_)
    if (p.matches(url)) return true;
  return false;
}

bool url_text_admitted(const GrantedScopes& scopes, std::string_view url) {
  auto any = [&](const std::vector<Json>& values) {
    for (const auto& v : values)
      if (auto text = scope_text(v, "url"); text && wildcard_match(*text, url)) return true;
    return false;
  };
  if (any(scopes.command.deny) || any(scopes.global.deny)) return false;
  return any(scopes.command.allow) || any(scopes.global.allow);
}

}  // namespace kestro::shell::facilities
