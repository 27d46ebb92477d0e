/*
 * Looks up a page's compressed body by path and unpacks it anew on each read: read() chains
 * find(), the blob slice and brotli_decompress(), and the caller owns the returned string.
 */
#include "context/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace kestro::context {

const AssetEntry* AssetIndex::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first path not less than the wanted one, which may be another path or
  // the end; it relies on the entries being sorted.
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> AssetIndex::read(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  return brotli_decompress(compressed(*entry), entry->size);
}

std::optional<std::string> brotli_decompress(std::string_view compressed, std::uint64_t expected_size) {
  // One byte more than expected, so a body longer than recorded shows as
  // "more output" instead of passing as a match.
  std::string out(static_cast<std::size_t>(expected_size) + 1, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes produced.
  std::size_t written = out.size();
  BrotliDecoderResult r =
      BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()), &written,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || written != expected_size) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace kestro::context
