// Semantic versions (major.minor.patch[-pre-release][+build]) as the package
// information carries the application's version.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestro::context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the "-"
  std::string build;        // without the "+"

  std::string to_string() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

}  // namespace kestro::context
