// The built-in permission table, as the context tests read it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/permission_table.hpp"

namespace context_test {

// Built once; a failed build fails the first test that asks.
inline const kestro::context::PermissionTable& table() {
  static const kestro::context::PermissionTable t = [] {
    auto built = kestro::context::build_permission_table();
    EXPECT_TRUE(built.has_value()) << built.error();
    return std::move(*built);
  }();
  return t;
}

// The folders that every window's file-read scope lists, in their order.
inline const std::vector<std::string> file_reads{"$HOME/**",     "$HOME/.dezavavi/**", "$TEMP/**",    "/tmp/**",
                                                 "$DOCUMENT/**", "$DOWNLOAD/**",       "$DESKTOP/**", "$PICTURE/**"};

}  // namespace context_test
