// Time texts as the application's records and log lines show them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kestro::util {

using SystemTime = std::chrono::system_clock::time_point;

// Local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_text(SystemTime when = std::chrono::system_clock::now());

// Local time in RFC 3339 form with the local offset and microseconds,
// for example "2026-01-31T09:05:07.123456+08:00".
std::string rfc3339_local(SystemTime when = std::chrono::system_clock::now());

// Local calendar date as "yyyymmdd".
std::string local_date_compact(SystemTime when = std::chrono::system_clock::now());

std::int64_t unix_seconds(SystemTime when = std::chrono::system_clock::now());
std::int64_t unix_millis(SystemTime when = std::chrono::system_clock::now());

}  // namespace kestro::util
