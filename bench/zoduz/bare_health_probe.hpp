// The least a script could do to learn that the service is up: one plain
// GET / on a fresh loopback connection, reading only the status line.
#pragma once

#include <cstdint>
#include <optional>

namespace kestro::bench {

// The status code, or none when nothing answers on 127.0.0.1:`port`.
std::optional<int> root_status(std::uint16_t port);

}  // namespace kestro::bench
