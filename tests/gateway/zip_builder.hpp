// Builds real ZIP archives (stored entries) for the tests, with entry names
// written exactly as given, hostile ones included.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace gateway_test {

// Computes the reflected CRC-32 that ZIP keeps for each entry, one byte per table lookup. Empty
// data gives 0, because the start value and the closing inversion cancel out, so folder entries
// carry a zero checksum.
inline std::uint32_t crc32_of(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

class ZipBuilder {
 public:
  // A name ending in '/' is a folder entry.
  ZipBuilder& add(std::string name, std::string data = {}) {
    entries_.emplace_back(std::move(name), std::move(data));
    return *this;
  }

  // Builds the archive afresh on each call, in the order of add(), keeping duplicate names. With
  // no entries only the 22-byte end record comes out.
  std::string bytes() const {
    std::string out, central;
    for (const auto& [name, data] : entries_) {
      // Taken before the local header is written, since the central record must point at its first
      // byte. If the first entry is "a" holding "hi", the second offset is 30 + 1 + 2 = 33.
      const auto offset = static_cast<std::uint32_t>(out.size());
      const std::uint32_t crc = crc32_of(data);
      const auto size = static_cast<std::uint32_t>(data.size());
      // Local header: UTF-8 names (flag bit 11), stored.
      u32(out, 0x04034b50); u16(out, 20); u16(out, 0x0800); u16(out, 0); u16(out, 0); u16(out, 0);
      u32(out, crc); u32(out, size); u32(out, size); u16(out, static_cast<std::uint16_t>(name.size())); u16(out, 0);
      out += name;
      out += data;
      u32(central, 0x02014b50); u16(central, 20); u16(central, 20); u16(central, 0x0800); u16(central, 0);
      u16(central, 0); u16(central, 0); u32(central, crc); u32(central, size); u32(central, size);
      u16(central, static_cast<std::uint16_t>(name.size())); u16(central, 0); u16(central, 0); u16(central, 0);
      u16(central, 0); u32(central, 0); u32(central, offset);
      central += name;
    }
    // Must be read before the directory is appended, while the size of out is still where the
    // directory starts.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0);
    u16(out, static_cast<std::uint16_t>(entries_.size())); u16(out, static_cast<std::uint16_t>(entries_.size()));
    u32(out, static_cast<std::uint32_t>(central.size())); u32(out, central_offset); u16(out, 0);
    return out;
  }

 private:
  static void u16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  // Low half first makes the number little-endian, as ZIP wants: 0x04034b50 is written as 50 4b 03
  // 04.
  static void u32(std::string& s, std::uint32_t v) {
    u16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    u16(s, static_cast<std::uint16_t>(v >> 16));
  }
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace gateway_test
