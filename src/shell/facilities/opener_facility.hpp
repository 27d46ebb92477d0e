// Opening links and files with the system's handler ("plugin:opener|...":
// open_url, open_path). The URL or path is weighed against the call's scopes
// first: URLs against the "url" values as patterns over the whole text,
// paths (resolved by the system) against the "path" values. The handler is
// started from an argument vector, never through a shell, so whatever the
// URL holds reaches it as one argument.
//
// `with` (another program to open with) is honoured only when a scope value
// that admits the URL or path names that program in its "app" member (or
// says `"app": true`): a page must not be able to pick the program we run.
#pragma once

#include <string>

#include "shell/app.hpp"
#include "shell/facilities/user_folders.hpp"

namespace kestro::shell::facilities {

struct OpenerOptions {
  // The system's handler, given the URL or path as its one argument.
  std::string program = "xdg-open";
};

void register_opener_facility(App& app, UserFolders folders, OpenerOptions options = {});

}  // namespace kestro::shell::facilities
