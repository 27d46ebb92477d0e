// Which releases count as newer: semantic-version precedence (build
// metadata plays no part), with one leading "v" allowed on the release's
// version text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "context/semver.hpp"

namespace kestro::updates {

// <0, 0 or >0 as `a` has lower, equal or higher precedence than `b`.
int compare_precedence(const context::SemanticVersion& a, const context::SemanticVersion& b);

// The release's normalised version when it is newer than `running`; nothing
// when it is not; an error when either text is no semantic version.
std::expected<std::optional<std::string>, std::string> newer_release(std::string_view release, std::string_view running);

}  // namespace kestro::updates
