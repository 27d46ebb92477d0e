// The update the last check found, as the application state keeps it.
#pragma once

#include "shell/facilities/updater_facility.hpp"

namespace kestro::core {

struct PendingUpdate {
  shell::facilities::UpdateHandle handle;
};

}  // namespace kestro::core
