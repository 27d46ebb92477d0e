// Pages from a folder instead of the embedded assets: what the end-to-end
// tests load (the application only uses it when started with
// KESTRO_TEST_PAGES=<folder>).
#pragma once

#include <filesystem>

#include "shell/asset_source.hpp"

namespace kestro::shell::gtk {

// "/" and "" serve "index.html"; nothing outside `folder` is ever served.
AssetSource test_page_source(std::filesystem::path folder);

}  // namespace kestro::shell::gtk
