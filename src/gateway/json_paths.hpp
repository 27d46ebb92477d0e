// Member lookups on an edited document that never insert: a value that is
// not an object has no members.
#pragma once

#include <initializer_list>
#include <string_view>

#include "util/json.hpp"

namespace kestro::gateway {

inline util::Json* member(util::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

inline const util::Json* member(const util::Json& value, std::string_view key) { return util::find_member(value, key); }

// The value at `keys` below `root`, or null as soon as one step finds nothing.
template <class J>
J* member_at(J& root, std::initializer_list<std::string_view> keys) {
  J* at = &root;
  for (auto key : keys) {
    at = member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

}  // namespace kestro::gateway
