// The three messages of the strict record readers, worded the way the page
// and the shell's argument errors already show them ("missing field `api`",
// "invalid type: null, expected a string", "invalid length 3, expected ...").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace kestro::gateway {

inline std::string missing_field_text(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

inline std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

using util::invalid_type_text;

}  // namespace kestro::gateway
