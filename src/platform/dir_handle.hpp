#pragma once

#include <dirent.h>

#include <memory>

namespace kestro::platform {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// An open directory stream, closed when the handle goes.
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace kestro::platform
