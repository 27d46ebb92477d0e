// Child processes. A program is started from an argument vector, never
// through a shell, so arguments with blanks, quotes or an empty text reach it
// as they are. The child starts clean: only descriptors 0-2 are open, its
// signal mask is empty and SIGPIPE has its default action again (we ignore
// it). Every child is reaped, also one whose handle was released.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pipe.hpp"

namespace kestro::platform {

// Makes writes to a closed pipe or socket fail with EPIPE instead of ending
// the process. The application calls it once at start, before any thread.
void ignore_sigpipe();

// A child's environment: ours (or a complete replacement) with changes
// applied in the order they were made.
class Environment {
 public:
  Environment() = default;  // ours, unchanged
  static Environment exactly(std::map<std::string, std::string> variables);

  // An empty value leaves the variable present with an empty value.
  Environment& set(std::string name, std::string value);
  Environment& remove(std::string name);

  // The "NAME=value" entries the child receives. Fails with the system's
  // text for EINVAL when a name is empty or holds '=' or a NUL byte, or a
  // value holds a NUL byte (either would silently pass something else).
  std::expected<std::vector<std::string>, std::string> entries() const;

 private:
  std::optional<std::map<std::string, std::string>> base_;
  std::vector<std::pair<std::string, std::optional<std::string>>> changes_;
};

enum class Stdio {
  inherit,  // the child shares ours
  null,     // /dev/null
  pipe,     // a pipe to us; take its end from the Child
};

enum class Detach {
  none,
  process_group,  // own process group: a group signal to ours misses it
  session,        // own session, no controlling terminal
};

struct SpawnOptions {
  Environment env;
  // Where the child starts; ours when unset. A relative program path that
  // holds a '/' is still found from our working folder.
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  Detach detach = Detach::none;
};

struct ExitStatus {
  std::optional<int> code;  // the child's exit code, when it exited
  int signal = 0;           // the signal that ended it otherwise

  bool success() const { return code && *code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Child {
 public:
  // argv[0] is the program: a path, or a name looked up in our PATH. Fails
  // with the system's error text ("No such file or directory (os error 2)").
  static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, SpawnOptions options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Releasing the handle does not end the child; it is reaped in the
  // background when it ends. Pipe ends not taken out are closed.
  ~Child();

  pid_t pid() const { return pid_; }

  // Becomes readable when the child ends, so that an event loop can learn of
  // the end the moment it happens; reap it with try_wait() then. It stays
  // the Child's own: a waiter works on a duplicate.
  int exit_descriptor() const { return pidfd_.get(); }

  // The parent's end of a piped stream; nullopt when the stream is not piped
  // or its end was already taken.
  std::optional<WritePipe> take_stdin();
  std::optional<ReadPipe> take_stdout();
  std::optional<ReadPipe> take_stderr();

  // Waits for the end of the child. Once it has ended, every wait answers the
  // same status. One thread waits at a time; kill() may be called meanwhile.
  std::expected<ExitStatus, std::string> wait();
  // nullopt when the child is still running after `limit`.
  std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds limit);
  std::expected<std::optional<ExitStatus>, std::string> try_wait();

  // Sends a signal to the child. A child that has already ended counts as
  // success; a reaped child's number is never signalled again.
  std::expected<void, std::string> kill(int signal = SIGKILL);

 private:
  Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  std::expected<std::optional<ExitStatus>, std::string> reap(bool block);
  void release();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
  std::optional<WritePipe> stdin_;
  std::optional<ReadPipe> stdout_;
  std::optional<ReadPipe> stderr_;
};

struct CaptureOptions {
  Environment env;
  std::optional<std::filesystem::path> cwd;
  // Written to the child's standard input, which is then closed; without it
  // the child reads /dev/null. A child that stops reading early is no error.
  std::optional<std::string> input;
  Detach detach = Detach::none;
  // How long the run may take; past it the child is killed (with its whole
  // group when it has one of its own) and the run ends `timed_out`.
  std::optional<std::chrono::milliseconds> limit;
  // Bytes kept of each output stream; the rest is read and dropped.
  std::size_t keep = SIZE_MAX;
};

struct Captured {
  ExitStatus status;
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes
  bool timed_out = false;  // killed at the limit; `status` then tells the kill
};

// Runs a program to its end, collecting both output streams together (a
// child filling one pipe while we wait on the other cannot stall). Fails only
// when the program cannot be started or waited for.
std::expected<Captured, std::string> run_and_capture(const std::vector<std::string>& argv, CaptureOptions options = {});

}  // namespace kestro::platform
