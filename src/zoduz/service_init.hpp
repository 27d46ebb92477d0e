// Initialising a freshly installed agent service: one "init" run with its
// defaults (its outcome decides the step), then four "env set" runs that keep
// the service off the system's proxy (they never fail the step).
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"
#include "util/asio.hpp"
#include "zoduz/zoduz_settings.hpp"

namespace kestro::zoduz {

// Reports "init" progress within [band_start, band_end]; a ticker moves it
// towards 90 % of the band while the init run works.
asio::awaitable<std::expected<void, std::string>> init_zoduz(shell::App& app, const ZoduzSettings& settings,
                                                             std::string executable, double band_start,
                                                             double band_end);

}  // namespace kestro::zoduz
