#pragma once

#include <string>

namespace kestro::util {

// A random (version 4) UUID in its lower-case hyphenated text form.
std::string uuid_v4();

// `n` bytes from the system's cryptographic random source.
std::string random_bytes(std::size_t n);

}  // namespace kestro::util
