/*
 * Parses a version text strictly and writes it back. parse_semantic_version() cuts the text from
 * the right end inwards, build first, then pre-release, then the three numbers, and the helpers
 * check each piece. The first fault found ends the parse with a message. An accepted text comes
 * back unchanged from to_string(), as leading zeros and empty suffixes are refused.
 */
#include "context/semver.hpp"

#include <charconv>
#include <vector>

#include "util/ascii_text.hpp"

namespace kestro::context {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece;
// the test for empty identifiers depends on that.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A numeric part: digits without a leading zero (except "0" itself).
std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (!util::all_ascii_digits(s)) return std::unexpected("invalid " + std::string(what) + " in version: \"" + std::string(s) + "\"");
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected("invalid leading zero in " + std::string(what) + ": \"" + std::string(s) + "\"");
  std::uint64_t value = 0;
  // Values above 18446744073709551615 set ec, and so would a text without digits.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size())
    return std::unexpected(std::string(what) + " out of range: \"" + std::string(s) + "\"");
  return value;
}

// Dot-separated identifiers; pre-release numbers may not have leading zeros.
std::expected<void, std::string> identifiers(std::string_view s, bool numeric_rule, std::string_view what) {
  // A suffix sign with nothing after it, as in "1.2.3-", arrives as one empty identifier and
  // fails, so an empty field in a parsed version means the part was absent.
  for (std::string_view id : split(s, '.')) {
    if (id.empty()) return std::unexpected("empty identifier in " + std::string(what));
    for (char c : id)
      if (!is_ident_char(c))
        return std::unexpected("invalid character in " + std::string(what) + ": \"" + std::string(id) + "\"");
    // With the rule on, "01" is refused but "0" and "0a" pass.
    if (numeric_rule && util::all_ascii_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected("invalid leading zero in " + std::string(what) + ": \"" + std::string(id) + "\"");
  }
  return {};
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view rest = text;
  // The plus goes first because build metadata may hold dashes: in "1.0.0-rc-1+a-b" the build is
  // "a-b", and the first dash of what remains then starts the pre-release "rc-1".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (auto ok = identifiers(v.build, false, "build metadata"); !ok) return std::unexpected(ok.error());
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (auto ok = identifiers(v.pre_release, true, "pre-release"); !ok) return std::unexpected(ok.error());
  }
  auto core = split(rest, '.');
  if (core.size() != 3)
    return std::unexpected("version \"" + std::string(text) + "\" is not major.minor.patch");
  auto major = number(core[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = number(core[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(core[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace kestro::context
