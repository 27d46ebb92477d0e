/*
 * Elects one running copy by an flock on a file in a private folder and lets later starts pass
 * their arguments to it over a Unix stream socket. claim_single_instance alternates between the
 * lock and the socket, since either may become usable while it waits. The winner gets a
 * SingleInstance whose thread polls the listening socket and a stop pipe, reads one JSON message
 * per connection, acknowledges it and delivers it. Handler and waiting queue share one mutex,
 * which is not held while the handler runs. The socket file is replaced only under the lock.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <spdlog/spdlog.h>

#include "util/file_io.hpp"
#include "util/json.hpp"

namespace kestro::shell {
namespace fs = std::filesystem;

namespace {

constexpr const char* lock_name = "instance.lock";
constexpr std::size_t message_limit = 1 << 20;
constexpr std::string_view ack = "ok\n";
constexpr std::size_t queue_limit = 16;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The path and its closing zero must fit sun_path, 108 bytes on Linux: 107 characters pass, 108
// are refused here rather than cut to a different name.
std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

std::string encode(const SecondStart& start) {
  util::Json message{{"args", start.args}, {"cwd", start.cwd}};
  if (!start.activation_token.empty()) message["activation_token"] = start.activation_token;
  return util::to_json_text(message);
}

// A token goes to the window system as it stands: a short printable text,
// else none (the window then comes up without one).
bool usable_token(const std::string& token) {
  constexpr std::size_t token_limit = 512;
  return token.size() <= token_limit &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Only text that is not a JSON object is an error; missing or wrongly typed members keep their
// defaults. {"args":["a",5,"b"]} gives the arguments a and b with an empty cwd.
std::expected<SecondStart, std::string> decode(const std::string& text) {
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("malformed start"));
  SecondStart start;
  if (const util::Json* args = util::find_member(*parsed, "args"); args && args->is_array())
    for (const auto& a : *args)
      if (a.is_string()) start.args.push_back(a.get<std::string>());
  if (const util::Json* cwd = util::find_member(*parsed, "cwd"); cwd && cwd->is_string()) start.cwd = cwd->get<std::string>();
  if (const util::Json* token = util::find_member(*parsed, "activation_token"); token && token->is_string())
    if (auto text = token->get<std::string>(); usable_token(text)) start.activation_token = std::move(text);
  return start;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE, which would end
    // the process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; nothing when it sends too much or stalls.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

void set_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. A timeout of zero would mean to the socket that it waits
  // without end.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends the start to the first copy; true once it confirmed.
bool hand_over(const sockaddr_un& addr, const SecondStart& start, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  set_timeout(fd, timeout);
  // Closing the write half is what ends read_all on the other side; without it both ends would
  // wait until a timeout. The read half stays open for the ack.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, encode(start)) &&
            ::shutdown(fd, SHUT_WR) == 0;
  if (ok) {
    auto reply = read_all(fd, ack.size());
    ok = reply && *reply == ack;
  }
  ::close(fd);
  return ok;
}

std::expected<int, std::string> listen_at(const sockaddr_un& addr, const fs::path& path) {
  // Nobody holds the lock, so a socket file here is one a dead copy left.
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("cannot create the instance socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::string error = errno_text("cannot listen on " + path.string());
    ::close(fd);
    return std::unexpected(error);
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

}  // namespace

// Gives claim_single_instance the private constructor.
struct SingleInstanceAccess {
  static std::unique_ptr<SingleInstance> make(int lock_fd, int listen_fd, fs::path socket_path,
                                              SingleInstanceOptions options) {
    return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, std::move(socket_path), options));
  }
};

SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket_path, SingleInstanceOptions options)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)), options_(options) {
  // Without a way to stop it, no listening thread is started at all.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  else thread_ = std::thread([this] { serve(); });
}

// The byte in the pipe wakes serve from its poll, and the join comes before the closes so the
// thread cannot use a closed descriptor. It may wait for a read or a handler in progress.
// Destroying the object from a handler that deliver runs would make the thread join itself.
SingleInstance::~SingleInstance() {
  if (stop_pipe_[1] >= 0) {
    char byte = 1;
    while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (thread_.joinable()) thread_.join();
  // The socket goes first: once the lock is free a new first start may bind its own.
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
  ::close(lock_fd_);
}

void SingleInstance::set_handler(Handler handler) {
  std::deque<SecondStart> waiting;
  {
    // Setting the handler and taking the queue in one step keeps a start from falling between
    // them. The queued ones run below on the caller's thread, while a new one may already reach
    // the same handler on the listening thread.
    std::lock_guard lk(mutex_);
    handler_ = handler;
    waiting.swap(waiting_);
  }
  if (handler)
    for (auto& start : waiting) handler(std::move(start));
}

void SingleInstance::deliver(SecondStart start) {
  Handler handler;
  {
    std::lock_guard lk(mutex_);
    if (!handler_) {
      if (waiting_.size() < queue_limit) waiting_.push_back(std::move(start));
      return;
    }
    // A copy is called after the lock is released, so a handler may itself call set_handler
    // without deadlock.
    handler = handler_;
  }
  handler(std::move(start));
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Stop is tested before the listener, so a steady run of new starts cannot put it off.
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if ((fds[0].revents & POLLIN) && !accept_one() && !rest()) return;
  }
}

bool SingleInstance::rest() {
  const auto until = std::chrono::steady_clock::now() + options_.accept_pause;
  for (;;) {
    // Rounding up matters: 0.4 ms left becomes 1, where rounding down would give 0 and end the
    // pause early. The fixed end time keeps signals from stretching it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd stop{stop_pipe_[0], POLLIN, 0};
    int n = ::poll(&stop, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

bool SingleInstance::accept_one() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  // Saved at once, as on_accept may change errno.
  const int error = fd < 0 ? errno : 0;
  if (options_.on_accept) options_.on_accept(fd, error);
  if (fd < 0) {
    // A peer that gave up, a signal, or a start another wake-up took: the
    // listener is fine. Anything else (no descriptor, no memory) may last a while.
    if (error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK) return true;
    if (accept_failures_.failed())
      spdlog::warn("single instance: accepting a later start failed, trying again: {}", std::strerror(error));
    return false;
  }
  if (accept_failures_.succeeded()) spdlog::info("single instance: accepting later starts again");
  ucred peer{};
  socklen_t length = sizeof peer;
  // Only the same user's starts count; anything else is dropped unread.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    ::close(fd);
    return true;
  }
  // Connections are served one at a time, so without a timeout a silent peer would hold up later
  // starts and the stop.
  set_timeout(fd, options_.read_timeout);
  auto text = read_all(fd, message_limit);
  std::optional<SecondStart> start;
  if (text)
    if (auto decoded = decode(*text)) start = std::move(*decoded);
  // The ack goes out before the handler runs, so the later start can end without waiting for it.
  // An undecodable message gets none, and hand_over then reports failure.
  if (start) write_all(fd, ack);
  ::close(fd);
  if (start) deliver(std::move(*start));
  return true;
}

std::expected<InstanceClaim, std::string> claim_single_instance(const fs::path& folder, const SecondStart& start,
                                                                SingleInstanceOptions options) {
  if (auto ready = util::own_private_folder(folder); !ready) return std::unexpected(ready.error());
  const fs::path lock_path = folder / lock_name;
  const fs::path socket_path = folder / instance_socket_name;
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  // Close-on-exec keeps the lock out of programs started from here; a child holding a copy of the
  // descriptor would keep it locked after this process ends.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(errno_text("cannot open " + lock_path.string()));

  // Tested only between tries: with the default values, a hand-over begun at 4900 ms that waits
  // 2000 ms for its ack is given up near 6900 ms.
  const auto deadline = std::chrono::steady_clock::now() + options.patience;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      auto listen_fd = listen_at(*addr, socket_path);
      if (!listen_fd) {
        ::close(lock_fd);
        return std::unexpected(listen_fd.error());
      }
      return InstanceClaim{SingleInstanceAccess::make(lock_fd, *listen_fd, socket_path, options)};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string error = errno_text("cannot lock " + lock_path.string());
      ::close(lock_fd);
      return std::unexpected(error);
    }
    if (hand_over(*addr, start, options.read_timeout)) {
      ::close(lock_fd);
      return InstanceClaim{};
    }
    // The first copy is still starting (no socket yet) or just ending (the
    // lock frees soon): try both again shortly.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      return std::unexpected(std::string("another instance holds ") + lock_path.string() + " but does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kestro::shell
