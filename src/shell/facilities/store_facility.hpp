// Key-value store files for the pages ("plugin:store|..."): load, get_store,
// get, set, has, delete, clear, reset, keys, values, entries, length, reload,
// save.
//
// A page's handle (resource id) points at the process-wide instance of the
// file from the store registry, the one the application's store_get and
// store_set use, so a page's set is seen by the application at once and the
// other way round. What a handle adds of its own are the defaults it was
// loaded with (answered for keys the file lacks; they are never written into
// the shared instance) and its automatic save: after each change through the
// handle the file is saved once the handle has been quiet for the debounce
// time (100 ms unless the page asks otherwise; `autoSave: false` turns it
// off). Unsaved changes are written on exit by the registry.
#pragma once

#include <chrono>

#include "shell/app.hpp"

namespace kestro::shell::facilities {

inline constexpr std::chrono::milliseconds default_store_autosave{100};

void register_store_facility(App& app);

}  // namespace kestro::shell::facilities
