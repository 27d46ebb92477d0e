// The built pages carried inside the executable: one Brotli-compressed body
// per file of the front-end build, indexed by its path ("/index.html",
// "/assets/index-<hash>.js"). Nothing of the user interface is read from disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestro::context {

struct AssetEntry {
  std::string_view path;        // "/" + the path below the build folder, exact case
  std::uint64_t offset = 0;     // of the compressed body in the blob
  std::uint64_t length = 0;     // compressed bytes
  std::uint64_t size = 0;       // uncompressed bytes
};

// Exact, case-sensitive lookup over entries sorted by path in byte order.
struct AssetIndex {
  std::span<const AssetEntry> entries;
  const char* blob = nullptr;

  const AssetEntry* find(std::string_view path) const;
  std::string_view compressed(const AssetEntry& entry) const {
    return {blob + entry.offset, static_cast<std::size_t>(entry.length)};
  }
  // The uncompressed content, or nothing when the path is not in the index
  // or its body does not decompress to the recorded size.
  std::optional<std::string> read(std::string_view path) const;
};

// The pages of this build (defined by the packer's generated source).
const AssetIndex& embedded_assets();

// Raw Brotli stream → bytes; nothing when the stream is damaged or its
// content is not exactly `expected_size` bytes long.
std::optional<std::string> brotli_decompress(std::string_view compressed, std::uint64_t expected_size);

}  // namespace kestro::context
