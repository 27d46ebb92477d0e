// Process file descriptors. Debian 12's <sys/pidfd.h> declares its functions
// without C linkage, so C++ cannot link against them; the system calls are
// made directly instead.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace kestro::platform {

// A close-on-exec descriptor that refers to process `pid`, or -1 with errno.
inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Signals the process behind `pidfd`; never another one that reuses its number.
inline int signal_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace kestro::platform
