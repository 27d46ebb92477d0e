// File reading for the pages ("plugin:fs|..."): read_file (the bytes),
// read_text_file (the text, invalid UTF-8 replaced) and exists, each limited
// to the path scopes the call was granted. The path is resolved by the system
// first and the resolved path is what is judged and then opened, so ".." and
// symlinks cannot lead out of an admitted folder. Only regular files are read:
// a FIFO, a device or a socket is refused without waiting on it.
//
// read_file and read_text_file take `options` {maxBytes, encoding}: a file
// larger than maxBytes is refused from its size before it is read ("file too
// large: <path> (<size> bytes, limit <maxBytes>)"); with encoding "base64",
// read_file answers {path: the resolved path that was read, size, base64}
// instead of one JSON number per byte, so a large file crosses to the page
// at a third more than its size and the page can judge where it really lies.
// exists takes `options` {realPath: true}: it then answers the resolved path
// of what is there (a folder as well as a file), or null when nothing is, so
// the page can judge a path against folders that are themselves links.
//
// The same folders answer "plugin:path|resolve_directory" {directory: "HOME",
// "TEMP", "APPLOCALDATA", "DOCUMENT", "DOWNLOAD", "DESKTOP" or "PICTURE"}
// with the folder's path as named (it need not exist), so a page's own rules
// agree with the scope on where the user's folders are.
#pragma once

#include "shell/app.hpp"
#include "shell/facilities/user_folders.hpp"

namespace kestro::shell::facilities {

void register_fs_facility(App& app, UserFolders folders);

}  // namespace kestro::shell::facilities
