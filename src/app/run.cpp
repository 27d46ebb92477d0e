#include "app/run.hpp"

namespace kestro::app {
int run(int, char**) { return 0; }
}  // namespace kestro::app
