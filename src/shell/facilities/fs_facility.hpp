// File reading for the pages ("plugin:fs|..."): read_file (the bytes),
// read_text_file (the text, invalid UTF-8 replaced) and exists, each limited
// to the path scopes the call was granted. The path is resolved by the system
// first and the resolved path is what is judged and then opened, so ".." and
// symlinks cannot lead out of an admitted folder. Only regular files are read:
// a FIFO, a device or a socket is refused without waiting on it.
#pragma once

#include "shell/app.hpp"
#include "shell/facilities/user_folders.hpp"

namespace kestro::shell::facilities {

void register_fs_facility(App& app, UserFolders folders);

}  // namespace kestro::shell::facilities
