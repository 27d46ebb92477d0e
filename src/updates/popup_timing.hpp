// When the update pop-up is due again: always for the frequency "time",
// once a day or a week after its last close (the store key
// "update_window_last_close", milliseconds since the UNIX epoch).
#pragma once

#include <cstdint>
#include <string>

#include "shell/app.hpp"
#include "util/json.hpp"

namespace kestro::updates {

using Millis128 = unsigned __int128;

inline constexpr const char* last_close_key = "update_window_last_close";
inline constexpr Millis128 day_ms = 86'400'000;
inline constexpr Millis128 week_ms = 604'800'000;

// A stored last close: a non-negative integer that fits in 64 bits, else 0.
std::uint64_t last_close_of(const util::Json& stored);

// Whether `interval` has passed between `last_close` and `now`; the elapsed
// time wraps modulo 2^128, so a last close in the future counts as long ago.
bool popup_interval_passed(std::uint64_t last_close, Millis128 now, Millis128 interval);

// Milliseconds since the UNIX epoch; 0 for a clock before it.
Millis128 now_millis();

std::string decimal(Millis128 value);

bool should_show_update_window(shell::App& app, Millis128 interval);
bool check_update_popup_frequency(shell::App& app, const std::string& frequency);

}  // namespace kestro::updates
