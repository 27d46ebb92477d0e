// Making sure the executable of the service version that serves this
// application is on disk: choose the version, download and unpack it when
// its folder lacks `kestro.exe`, and remove leftovers of older layouts.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"
#include "util/asio.hpp"
#include "zoduz/zoduz_settings.hpp"

namespace kestro::zoduz {

// Reports "download" progress within [band_start, band_end] (the download
// itself gets the first 80 % of the band) and gives the executable's full
// path, or the first step's error text.
asio::awaitable<std::expected<std::string, std::string>> ensure_zoduz_executable(shell::App& app,
                                                                                 const ZoduzSettings& settings,
                                                                                 double band_start, double band_end);

}  // namespace kestro::zoduz
