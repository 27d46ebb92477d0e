// The windows' default icon (the tray uses it too): 48x48 pixels, 8-bit RGBA,
// generated at build time by tools/icon_artwork.cpp.
#pragma once

#include <cstdint>
#include <span>

namespace kestro::context {

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

Icon default_icon();

}  // namespace kestro::context
