// URL patterns of the permission table and of the facilities' URL scopes, in
// the subset these tables use: a scheme; for "scheme://" patterns a host that
// is literal, "*" (any host) or "*.domain" (any subdomain of domain), an
// optional port that is literal or "*", and a path that is literal or ends in
// "*"; for other schemes ("mailto:*") the rest of the address as a literal or
// "*"-ended text. A part the pattern leaves out matches anything: no port,
// no path, or the path "/" admit every port or path; query and fragment of
// the address never take part.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::context {

// The parts of an address that patterns are weighed against. Scheme and host
// are lower case; a port equal to the scheme's default is dropped.
struct UrlParts {
  std::string scheme;
  bool has_authority = false;  // "scheme://host..." (else an opaque address)
  std::string host;
  std::string port;  // empty: the scheme's default
  std::string path;  // for opaque addresses, everything after the scheme's ":"
};

std::optional<UrlParts> parse_url(std::string_view url);

class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> compile(std::string_view text);

  const std::string& source() const { return source_; }
  bool matches(std::string_view url) const;
  bool matches(const UrlParts& url) const;

 private:
  enum class Host { exact, any, subdomain };
  enum class Text { any, exact, prefix };

  std::string source_;
  std::string scheme_;
  bool has_authority_ = false;
  Host host_kind_ = Host::exact;
  std::string host_;  // the literal host, or the domain of "*.domain"
  bool any_port_ = true;
  std::string port_;
  Text path_kind_ = Text::any;
  std::string path_;  // literal, or the prefix before the final "*"
};

}  // namespace kestro::context
