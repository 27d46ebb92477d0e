// One running copy of the application per user. The first start holds a
// lock file and listens on a Unix socket beside it; a later start finds the
// lock taken, hands its arguments, working folder and activation token over
// through the socket and ends. A socket left behind by a copy that died
// (nobody holds the lock) is taken over by the next start.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/repeated_failure.hpp"

namespace kestro::shell {

// The socket's name in the folder: the longest path placed there.
inline constexpr std::string_view instance_socket_name = "instance.sock";

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
  // The launcher's activation token of that start (XDG_ACTIVATION_TOKEN or
  // DESKTOP_STARTUP_ID), for the window it brings up; empty when it had none.
  std::string activation_token;
};

struct SingleInstanceOptions {
  // How long a later start keeps trying to reach the first one (which may
  // still be setting up its socket) before it gives up.
  std::chrono::milliseconds patience{5000};
  // How long the first start waits for a connected peer to send its start.
  std::chrono::milliseconds read_timeout{2000};
  // How long the listener rests after an accept that failed for want of a
  // resource (no free descriptor, no memory). The queued start stays
  // readable meanwhile, so looking again at once would take a whole core for
  // as long as the shortage lasts.
  std::chrono::milliseconds accept_pause{100};
  // Told the result of every accept the listener makes (and errno when it
  // failed), on the listening thread.
  std::function<void(int result, int error)> on_accept;
};

// Held by the first start for as long as it runs.
class SingleInstance {
 public:
  using Handler = std::function<void(SecondStart)>;

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops listening, removes the socket and releases the lock.
  ~SingleInstance();

  // Called on the listening thread, once per later start. Starts that came
  // before a handler was set are handed to it when it is.
  void set_handler(Handler handler);

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend struct SingleInstanceAccess;
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path, SingleInstanceOptions options);
  void serve();
  // False when the listener ran short of a resource and should rest.
  bool accept_one();
  // Waits out the pause on the stop pipe alone; false once asked to stop.
  bool rest();
  void deliver(SecondStart start);

  int lock_fd_;
  int listen_fd_;
  int stop_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  SingleInstanceOptions options_;
  std::mutex mutex_;
  Handler handler_;
  std::deque<SecondStart> waiting_;
  util::RepeatedFailure accept_failures_;  // for the log
  std::thread thread_;
};

struct InstanceClaim {
  std::unique_ptr<SingleInstance> guard;  // set: this start is the first
  bool handed_over() const { return !guard; }
};

// Decides whether this start is the first. `folder` is created private to the
// user (0700) when missing; a folder that another user owns or others may
// write to is refused. An error means nothing could be decided (the folder is
// unusable, or a running copy holds the lock but never answers); the caller
// must not run on as a second copy.
std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& folder,
                                                                const SecondStart& start,
                                                                SingleInstanceOptions options = {});

}  // namespace kestro::shell
