// Starting the agent service ("app" on the service's host and port) with its
// output relayed, after an older instance that answers has been replaced.
// Returns once the process runs; the detached health wait, which holds the
// process from then on, reports the end.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"
#include "util/asio.hpp"
#include "zoduz/zoduz_settings.hpp"

namespace kestro::zoduz {

struct LaunchPoints {
  double p1 = 0;  // checking for an older instance
  double p2 = 0;  // starting the service
  double p3 = 0;  // checking its health; the health wait starts here
};
LaunchPoints launch_points(double band_start, double band_end);

asio::awaitable<std::expected<void, std::string>> start_zoduz_app(shell::App& app, const ZoduzSettings& settings,
                                                                  std::string executable, double band_start,
                                                                  double band_end);

}  // namespace kestro::zoduz
