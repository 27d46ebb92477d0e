/*
 * Registers the shell's facilities on the App in one pass. The user's folders are resolved once
 * beforehand, and the file and opener facilities get the same result, so both work from one set of
 * folders.
 */
#include "shell/facilities/facilities.hpp"

#include "shell/facilities/app_facility.hpp"
#include "shell/facilities/event_facility.hpp"
#include "shell/facilities/fs_facility.hpp"
#include "shell/facilities/http_facility.hpp"
#include "shell/facilities/log_facility.hpp"
#include "shell/facilities/os_facility.hpp"
#include "shell/facilities/store_facility.hpp"
#include "shell/facilities/user_folders.hpp"
#include "shell/facilities/window_facility.hpp"

namespace kestro::shell::facilities {

void register_facilities(App& app, FacilityOptions options) {
  // Scope globs name the user's folders as they are when the application starts.
  const auto folders = UserFolders::resolve(app.paths());
  register_store_facility(app);
  register_event_facility(app);
  register_window_facility(app);
  register_http_facility(app);
  register_fs_facility(app, folders);
  // `options` is this function's own copy, so its opener part can be moved out; nothing after this
  // line reads it.
  register_opener_facility(app, folders, std::move(options.opener));
  register_log_facility(app);
  register_os_facility(app);
  register_app_facility(app);
}

}  // namespace kestro::shell::facilities
