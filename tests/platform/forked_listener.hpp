// Real TCP listeners held by forked children, for the tests that look for and
// end the processes on a port. The child only makes async-signal-safe calls
// between fork() and _exit(), so forking from a test process with threads is
// sound.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kestro::test {

struct ListenAddress {
  int family = AF_INET;      // AF_INET or AF_INET6
  const char* address = "";  // "127.0.0.1", "::1", "::"
};

// A socket bound and listening, or -1; `port` 0 takes a free one.
inline int listen_socket(const ListenAddress& where, std::uint16_t port, bool reuse_port) {
  int fd = ::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (where.family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, where.address, &a->sin_addr) != 1) return ::close(fd), -1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, where.address, &a->sin6_addr) != 1) return ::close(fd), -1;
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 16) != 0) return ::close(fd), -1;
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return 0;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

inline bool ipv6_loopback_available() {
  int fd = listen_socket({AF_INET6, "::1"}, 0, false);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether `pid` has ended: gone from /proc, or a zombie.
inline bool process_ended(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return true;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string stat(buf, n);
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A child process that listens on the given addresses, all on one port,
// until it is killed. With `grandchild` it also forks a process that
// inherits the sockets and holds them as well. With `foreign` the listener
// is no descendant of ours (its parent ends at once), as a process that
// another program started would be. With `exec` it then runs that command
// line, which inherits the listeners and descriptor 3: the construction
// returns once the command has closed descriptor 3 (or ended), so a command
// that first changes who it runs as is seen only as what it became.
class ForkedListener {
 public:
  struct Options {
    std::vector<ListenAddress> addresses;
    std::uint16_t port = 0;  // 0: a free port, chosen by the first address
    bool reuse_port = false;
    bool grandchild = false;
    bool own_process_group = false;
    bool foreign = false;
    std::vector<std::string> exec;
  };

  explicit ForkedListener(const Options& options) {
    // Built before the fork: the child may not allocate.
    std::vector<char*> argv;
    for (const auto& arg : options.exec) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Hold nothing of the test process (its own listeners above all), only
      // the report pipe, moved to descriptor 3.
      if (report[1] != 3) ::dup2(report[1], 3);
      report[1] = 3;
      ::syscall(SYS_close_range, 4u, ~0u, 0u);
      if (options.foreign && ::fork() != 0) ::_exit(0);
      if (options.own_process_group) ::setpgid(0, 0);
      std::uint16_t port = options.port;
      for (const auto& where : options.addresses) {
        int fd = listen_socket(where, port, options.reuse_port);
        if (fd < 0) ::_exit(3);
        if (port == 0) port = local_port(fd);
        if (argv.size() > 1) ::fcntl(fd, F_SETFD, 0);
      }
      std::int32_t grandchild = 0;
      if (options.grandchild) {
        grandchild = ::fork();
        if (grandchild == 0) {
          ::close(report[1]);
          for (;;) ::pause();
        }
      }
      std::int32_t message[3] = {port, grandchild, static_cast<std::int32_t>(::getpid())};
      (void)!::write(report[1], message, sizeof message);
      if (argv.size() > 1) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      ::close(report[1]);
      for (;;) ::pause();
    }
    ::close(report[1]);
    std::int32_t message[3] = {0, 0, 0};
    std::size_t got = 0;
    while (got < sizeof message) {
      ssize_t n = ::read(report[0], reinterpret_cast<char*>(message) + got, sizeof message - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (argv.size() > 1) {
      char rest;
      while (::read(report[0], &rest, 1) < 0 && errno == EINTR) {
      }
    }
    ::close(report[0]);
    if (options.foreign && pid_ > 0) {
      // The parent that ended at once; the listener is someone else's now.
      wait();
      status_.reset();
      foreign_ = true;
      pid_ = got == sizeof message ? message[2] : -1;
    }
    if (got == sizeof message) {
      port_ = static_cast<std::uint16_t>(message[0]);
      grandchild_ = message[1];
    }
  }

  ForkedListener(const ForkedListener&) = delete;
  ForkedListener& operator=(const ForkedListener&) = delete;

  ~ForkedListener() {
    if (grandchild_ > 0) ::kill(grandchild_, SIGKILL);
    if (foreign_) {
      if (pid_ > 0) ::kill(pid_, SIGKILL);
      return;
    }
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // False when the child could not listen (then port() is 0).
  bool ok() const { return pid_ > 0 && port_ != 0; }
  pid_t pid() const { return pid_; }
  pid_t grandchild() const { return grandchild_; }
  std::uint16_t port() const { return port_; }

  // Still running (not yet ended)?
  bool alive() {
    if (foreign_) return pid_ > 0 && !process_ended(pid_);
    if (status_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = status;
    return r == 0;
  }

  // Waits for the end of the child and answers its wait status.
  int wait() {
    if (status_) return *status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    return status;
  }

 private:
  pid_t pid_ = -1;
  pid_t grandchild_ = 0;
  std::uint16_t port_ = 0;
  std::optional<int> status_;
  bool foreign_ = false;
};

}  // namespace kestro::test
