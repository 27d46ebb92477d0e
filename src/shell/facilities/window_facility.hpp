// Window operations for the pages ("plugin:window|..."). Each works on the
// calling page's own window unless the `label` argument names another one;
// all of them run on the main thread. Sizes go in logical units (physical
// ones are converted with the window's scale factor) and come back physical,
// positions are physical pixels.
#pragma once

#include "shell/app.hpp"

namespace kestro::shell::facilities {

void register_window_facility(App& app);

}  // namespace kestro::shell::facilities
