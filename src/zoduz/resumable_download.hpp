// Fetching a service archive into "<target>.part" and moving it to its name
// once complete; a part file left by an interrupted attempt is continued
// with a Range request when the server allows it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "shell/app.hpp"
#include "util/asio.hpp"
#include "zoduz/zoduz_settings.hpp"

namespace kestro::zoduz {

// Reports "download" progress within [band_start, band_end] and ends with
// "下载完成" at band_end. What the server answered is judged on the final
// response's head, so that no error body ever reaches the part file.
// On failure the target is untouched and the part file keeps what arrived
// (except after a failed size check, which removes it).
asio::awaitable<std::expected<void, std::string>> download_with_resume(shell::App& app, const ZoduzSettings& settings,
                                                                       std::string url, std::filesystem::path target,
                                                                       double band_start, double band_end);

// The first byte and the complete length of a Content-Range value
// ("bytes 100-199/200", "bytes */200"); absent parts are none.
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> complete_length;
};
ContentRange parse_content_range(std::string_view value);

}  // namespace kestro::zoduz
