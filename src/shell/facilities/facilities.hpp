// Adds every shell facility the pages call to the App's facility registry.
// Each facility is one file pair here; removing one is removing its pair and
// its line in register_facilities.
#pragma once

#include "shell/app.hpp"
#include "shell/facilities/opener_facility.hpp"

namespace kestro::shell::facilities {

struct FacilityOptions {
  OpenerOptions opener;
};

void register_facilities(App& app, FacilityOptions options = {});

}  // namespace kestro::shell::facilities
