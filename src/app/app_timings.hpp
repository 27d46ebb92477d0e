// Pauses of the application core. Tests shorten them; nothing else changes them.
#pragma once

#include <chrono>

namespace kestro::app {

struct Timings {
  std::chrono::milliseconds login_reveal_delay{150};
  std::chrono::milliseconds home_reveal_delay{200};
  std::chrono::milliseconds login_destroy_delay{500};
  // While the store's key is not there yet at start, the start's store steps
  // look again after this pause, which doubles up to `store_retry_longest`.
  std::chrono::milliseconds store_retry_first{50};
  std::chrono::milliseconds store_retry_longest{4000};
};

inline Timings& timings() {
  static Timings t;
  return t;
}

}  // namespace kestro::app
