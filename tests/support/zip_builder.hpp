// Builds real ZIP archives (stored entries) for the tests, with entry names
// written exactly as given, hostile ones included, and Unix permission bits
// where a test needs them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

namespace kestro::testing {

// zlib's, which takes the stand-ins' archive of a sanitized program (over
// 100 MB) in a fraction of what a loop of this build takes.
inline std::uint32_t crc32_of(std::string_view data) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (std::size_t at = 0; at < data.size();) {
    const auto piece = static_cast<uInt>(std::min<std::size_t>(data.size() - at, 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data() + at), piece);
    at += piece;
  }
  return static_cast<std::uint32_t>(crc);
}

class ZipBuilder {
 public:
  // A name ending in '/' is a folder entry. With `unix_mode` the entry is
  // written as made on Unix, carrying those permission bits.
  ZipBuilder& add(std::string name, std::string data = {}, std::optional<std::uint32_t> unix_mode = std::nullopt) {
    entries_.push_back({std::move(name), std::move(data), unix_mode});
    return *this;
  }

  std::string bytes() const {
    std::string out, central;
    std::size_t total = 22;
    for (const auto& e : entries_) total += 30 + 46 + 2 * e.name.size() + e.data.size();
    out.reserve(total);
    for (const auto& e : entries_) {
      const auto offset = static_cast<std::uint32_t>(out.size());
      const std::uint32_t crc = crc32_of(e.data);
      const auto size = static_cast<std::uint32_t>(e.data.size());
      const auto name_size = static_cast<std::uint16_t>(e.name.size());
      std::uint16_t made_by = 20;
      std::uint32_t external = 0;
      if (e.unix_mode) {
        made_by = (3 << 8) | 20;
        external = ((e.name.ends_with('/') ? 0040000u : 0100000u) | *e.unix_mode) << 16;
      }
      // Local header: UTF-8 names (flag bit 11), stored.
      u32(out, 0x04034b50); u16(out, 20); u16(out, 0x0800); u16(out, 0); u16(out, 0); u16(out, 0);
      u32(out, crc); u32(out, size); u32(out, size); u16(out, name_size); u16(out, 0);
      out += e.name;
      out += e.data;
      u32(central, 0x02014b50); u16(central, made_by); u16(central, 20); u16(central, 0x0800); u16(central, 0);
      u16(central, 0); u16(central, 0); u32(central, crc); u32(central, size); u32(central, size);
      u16(central, name_size); u16(central, 0); u16(central, 0); u16(central, 0);
      u16(central, 0); u32(central, external); u32(central, offset);
      central += e.name;
    }
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    const auto count = static_cast<std::uint16_t>(entries_.size());
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, count); u16(out, count);
    u32(out, static_cast<std::uint32_t>(central.size())); u32(out, central_offset); u16(out, 0);
    return out;
  }

 private:
  struct Entry {
    std::string name, data;
    std::optional<std::uint32_t> unix_mode;
  };
  static void u16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  static void u32(std::string& s, std::uint32_t v) {
    u16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    u16(s, static_cast<std::uint16_t>(v >> 16));
  }
  std::vector<Entry> entries_;
};

// One archive from (name, contents) pairs, in order.
inline std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& items) {
  ZipBuilder zip;
  for (const auto& [name, data] : items) zip.add(name, data);
  return zip.bytes();
}

}  // namespace kestro::testing
