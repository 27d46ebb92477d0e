// Processes that are not ours: run as another account (root may do that
// with setpriv) or in a network namespace of their own (unshare -n), for the
// tests of who a process belongs to.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kestro::test {

// Why this machine cannot run a process as another account (root and
// setpriv are needed), or none when it can.
inline std::optional<std::string> second_account_missing() {
  if (::geteuid() != 0) return "running a process as another account needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is missing";
  return std::nullopt;
}

// Why this machine cannot run a process in another network namespace, or none.
inline std::optional<std::string> other_namespace_missing() {
  if (::geteuid() != 0) return "a network namespace of its own needs root";
  if (::access("/usr/bin/unshare", X_OK) != 0) return "unshare is missing";
  return std::nullopt;
}

// The start of a command line that runs the rest as account `uid`.
inline std::vector<std::string> as_account(unsigned uid) {
  const std::string id = std::to_string(uid);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

inline const std::vector<std::string> in_own_network = {"/usr/bin/unshare", "-n", "--"};

// A process that sleeps until it is ended with this value, started through
// `prefix` (which ends by running the rest of the command line). It counts
// as started only once the prefix has done its work: the shell at the end
// closes its standard output, which we read to its end, before it turns
// into `sleep`.
class Sleeper {
 public:
  explicit Sleeper(std::vector<std::string> prefix) {
    prefix.insert(prefix.end(), {"/bin/sh", "-c", "exec >&-; exec sleep 100000"});
    platform::SpawnOptions options;
    options.out = platform::Stdio::pipe;
    auto child = platform::Child::spawn(prefix, std::move(options));
    if (!child) return;
    auto out = child->take_stdout();
    child_.emplace(std::move(*child));
    started_ = out && out->read_all() && !child_->try_wait().value_or(std::nullopt);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
  }

  // False when it could not be started or ended at once (a prefix that failed).
  bool started() const { return started_; }
  std::uint32_t pid() const { return child_ ? static_cast<std::uint32_t>(child_->pid()) : 0; }
  bool running() { return child_ && child_->try_wait().value_or(std::nullopt) == std::nullopt; }

 private:
  std::optional<platform::Child> child_;
  bool started_ = false;
};

}  // namespace kestro::test
