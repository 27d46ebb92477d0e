// The descriptors of a process that an exec would hand on: those without
// close-on-exec. Every descriptor the application opens is close-on-exec, so
// a restart in place (an exec of ourselves) and the programs that libraries
// start with every descriptor inherited (WebKit's helpers) receive none of
// our sockets, files or pipes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace kestro::util {

struct OpenDescriptor {
  int fd = -1;
  int flags = 0;       // its open flags (O_RDONLY, O_WRONLY or O_RDWR among them)
  std::string target;  // what /proc shows it refers to: "socket:[1234]", a path, ...
};

// The descriptors of process `pid` (ours when 0) from `first` on that lack
// close-on-exec, in ascending order. Fails with the system's text when the
// process's descriptors cannot be read.
std::expected<std::vector<OpenDescriptor>, std::string> inheritable_descriptors(pid_t pid = 0, int first = 3);

// Gives every descriptor of ours from `first` on close-on-exec, just before
// an exec whose program must start with none of them.
void close_on_exec_from(int first);

}  // namespace kestro::util
