/*
 * Decides whether a release is newer than the running version. newer_release parses both texts and
 * passes them to compare_precedence, which goes from the major number down to the pre-release
 * identifiers and stops at the first difference.
 */
#include "updates/version_order.hpp"

#include <charconv>
#include <vector>

namespace kestro::updates {
namespace {

// Empty pieces are kept: "a..b" gives "a", "" and "b". The pieces are views, so the text must
// outlive them.
std::vector<std::string_view> identifiers(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  for (;;) {
    auto dot = text.find('.');
    out.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// The whole identifier must be a number: "1a" stops at the "a" and gives nothing.
std::optional<std::uint64_t> numeric(std::string_view id) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return value;
}

int compare_identifier(std::string_view a, std::string_view b) {
  auto na = numeric(a), nb = numeric(b);
  // Compared as numbers, "rc.2" comes before "rc.10"; as text the order would be reversed.
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;  // numeric identifiers sort before alphanumeric ones
  if (nb) return 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int compare_number(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

int compare_precedence(const context::SemanticVersion& a, const context::SemanticVersion& b) {
  if (int c = compare_number(a.major, b.major)) return c;
  if (int c = compare_number(a.minor, b.minor)) return c;
  if (int c = compare_number(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : a.pre_release.empty() ? 1 : -1;
  auto ia = identifiers(a.pre_release), ib = identifiers(b.pre_release);
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i)
    if (int c = compare_identifier(ia[i], ib[i])) return c;
  // With the shared identifiers equal the longer list ranks higher, so "alpha" comes before
  // "alpha.1".
  return compare_number(ia.size(), ib.size());
}

std::expected<std::optional<std::string>, std::string> newer_release(std::string_view release, std::string_view running) {
  if (release.starts_with('v')) release.remove_prefix(1);
  auto candidate = context::parse_semantic_version(release);
  if (!candidate) return std::unexpected(candidate.error());
  auto current = context::parse_semantic_version(running);
  if (!current) return std::unexpected("running version: " + current.error());
  // Equal precedence is not newer: with 1.2.0 running, "v1.2.0" and "1.2.0-rc.1" both give
  // nothing, while "v1.2.1" passes.
  if (compare_precedence(*candidate, *current) <= 0) return std::nullopt;
  return candidate->to_string();
}

}  // namespace kestro::updates
