// Writes a real ZIP file whose entries are compressed with Deflate or
// Zstandard (method 93), as a release tool on Unix would make it: folder
// entries before their contents, permission bits recorded, UTF-8 names,
// CRC-32 and both sizes in the local and the central headers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "service_like_payload.hpp"

namespace kestro::bench {

// The archive's size in bytes, or what went wrong. Archives stay below the
// limits that would need ZIP64 (4 GB, 65,535 entries).
std::expected<std::uint64_t, std::string> write_compressed_zip(const std::filesystem::path& path,
                                                               const std::vector<PayloadFile>& files,
                                                               std::uint16_t method);

}  // namespace kestro::bench
