/*
 * Draws random bytes from the kernel and shapes 16 of them into a UUID's text form.
 */
#include "util/uuid.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace kestro::util {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // A call may return fewer bytes than asked for, so the loop continues behind those already
    // filled.
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");  // the kernel always has entropy after boot
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // Six bits are fixed: the high half of byte 6 becomes 4, the top bits of byte 8 become 10.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  hex.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
  }
  return hex;
}

}  // namespace kestro::util
