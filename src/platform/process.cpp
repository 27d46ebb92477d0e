/*
 * Starts programs with posix_spawn and follows them through a pidfd until they end. Child::spawn
 * turns the options into file actions and attributes and returns a Child that owns the pidfd and
 * our pipe ends. The waits go through reap, which stores the status so that later waits answer
 * from it; a Child dropped before that passes its pidfd to the background reaper. run_and_capture
 * builds on this with one poll loop over the pipes and one deadline that also covers the final
 * wait.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/child_reaper.hpp"
#include "platform/pidfd.hpp"
#include "util/file_io.hpp"

extern char** environ;

namespace kestro::platform {
namespace fs = std::filesystem;

void ignore_sigpipe() {
  struct sigaction action {};
  // An ignored signal stays ignored across exec, which is why spawn puts SIGPIPE back to its
  // default for the child.
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

// ---------------------------------------------------------------- environment

Environment Environment::exactly(std::map<std::string, std::string> variables) {
  Environment env;
  env.base_ = std::move(variables);
  return env;
}

Environment& Environment::set(std::string name, std::string value) {
  // Changes are only recorded here. A bad name or value comes to light in entries(), and so as a
  // failure of spawn.
  changes_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Environment& Environment::remove(std::string name) {
  // nullopt marks a removal, which keeps it apart from the empty text that set() may store.
  changes_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

namespace {
bool valid_name(std::string_view name) {
  // The receiver splits an entry at its first '=', so the name "A=B" with the value "c" would
  // arrive as A with the value "B=c".
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }
}  // namespace

std::expected<std::vector<std::string>, std::string> Environment::entries() const {
  std::vector<std::string> out;
  // The test is whether a base was given, not whether it holds anything: exactly({}) starts from
  // no variables, not from ours.
  if (base_) {
    for (const auto& [name, value] : *base_) {
      if (!valid_name(name) || value.find('\0') != std::string::npos) return std::unexpected(util::errno_text(EINVAL));
      out.push_back(name + "=" + value);
    }
  } else {
    // Our environment is read at the time of this call, so a change to it after the Environment
    // was built still reaches the child.
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  for (const auto& [name, value] : changes_) {
    if (!valid_name(name) || (value && value->find('\0') != std::string::npos))
      return std::unexpected(util::errno_text(EINVAL));
    // Older entries of the name go before the new one is added, so a set or removed name leaves no
    // duplicate behind. Setting A to 1, then to 2, leaves only "A=2", at the end of the list.
    std::erase_if(out, [&](const std::string& entry) { return name_of(entry) == name; });
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// ---------------------------------------------------------------- spawning

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would make two destructors free the same spawn objects.
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// Sets up descriptor `target` of the child. Returns the parent's end of a pipe.
std::expected<UniqueFd, std::string> plan_stream(SpawnPlan& plan, Stdio mode, int target,
                                                 std::vector<UniqueFd>& child_ends) {
  const bool child_reads = target == STDIN_FILENO;
  int rc = 0;
  switch (mode) {
    case Stdio::inherit:
      return UniqueFd();
    case Stdio::null:
      rc = posix_spawn_file_actions_addopen(&plan.actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
      if (rc != 0) return std::unexpected(util::errno_text(rc));
      return UniqueFd();
    case Stdio::pipe: {
      auto ends = make_pipe();
      if (!ends) return std::unexpected(ends.error());
      UniqueFd& child_end = child_reads ? ends->read : ends->write;
      // The action only stores the descriptor's number; the duplication happens in the child. The
      // copy on `target` does not inherit close-on-exec, so it survives the exec while the
      // original does not.
      rc = posix_spawn_file_actions_adddup2(&plan.actions, child_end.get(), target);
      if (rc != 0) return std::unexpected(util::errno_text(rc));
      // The child's end has to stay open until posix_spawnp has run, so it moves to the caller's
      // list instead of closing when this function returns.
      child_ends.push_back(std::move(child_end));
      return std::move(child_reads ? ends->write : ends->read);
    }
  }
  return UniqueFd();
}

// The pointers lead into `texts`, so the strings must outlive the result and stay unchanged while
// it is in use. The null pointer at the end is how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv, SpawnOptions options) {
  if (argv.empty()) return std::unexpected(util::errno_text(EINVAL));
  // Arguments travel as C strings, so a NUL inside one would cut it short without an error.
  for (const auto& arg : argv)
    if (arg.find('\0') != std::string::npos) return std::unexpected(util::errno_text(EINVAL));
  auto env_entries = options.env.entries();
  if (!env_entries) return std::unexpected(env_entries.error());

  std::string program = argv[0];
  // The child changes its folder before it looks for the program, so a relative path with a '/'
  // would be searched from there. With us in /srv, "bin/tool" becomes "/srv/bin/tool" first; a
  // bare name stays as it is for the PATH search.
  if (options.cwd && program.find('/') != std::string::npos && fs::path(program).is_relative()) {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) return std::unexpected(util::errno_text(ec.value()));
    program = (here / program).string();
  }

  SpawnPlan plan;
  std::vector<UniqueFd> child_ends;  // closed in the parent once the child has its copies
  // The descriptors belong to these results and to child_ends, so a return at a later failure
  // closes the pipes made until then.
  auto in = plan_stream(plan, options.in, STDIN_FILENO, child_ends);
  if (!in) return std::unexpected(in.error());
  auto out = plan_stream(plan, options.out, STDOUT_FILENO, child_ends);
  if (!out) return std::unexpected(out.error());
  auto err = plan_stream(plan, options.err, STDERR_FILENO, child_ends);
  if (!err) return std::unexpected(err.error());

  // Everything is opened close-on-exec already; closing the range as well
  // covers descriptors that libraries opened without it.
  int rc = posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
  // File actions run in the order they were added: the streams are placed on 0 to 2 before
  // everything from 3 up is closed, and the folder changes last. A folder that cannot be entered
  // makes the spawn fail.
  if (rc == 0 && options.cwd) rc = posix_spawn_file_actions_addchdir_np(&plan.actions, options.cwd->c_str());
  if (rc != 0) return std::unexpected(util::errno_text(rc));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.detach == Detach::session) flags |= POSIX_SPAWN_SETSID;
  if (options.detach == Detach::process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 stands for the child's own pid, so the group can later be signalled as -pid. A new
    // session makes the child the leader of such a group too.
    posix_spawnattr_setpgroup(&plan.attr, 0);
  }
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&plan.attr, &empty_mask);
  sigset_t to_default;
  sigemptyset(&to_default);
  sigaddset(&to_default, SIGPIPE);
  posix_spawnattr_setsigdefault(&plan.attr, &to_default);
  // The mask, the default set and the group stored above take effect only through their flags, so
  // a new attribute needs its flag here as well.
  posix_spawnattr_setflags(&plan.attr, flags);

  std::vector<std::string> args = argv;
  args[0] = program;
  std::vector<char*> c_argv = c_strings(args);
  std::vector<char*> c_env = c_strings(*env_entries);

  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  rc = posix_spawnp(&pid, program.c_str(), &plan.actions, &plan.attr, c_argv.data(), c_env.data());
  if (rc != 0) return std::unexpected(util::errno_text(rc));
  // Our copies of the child's ends must be closed now. While we still held the write end of its
  // output, reading that pipe would never reach the end of the stream.
  child_ends.clear();

  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd.valid()) {
    // Without a pidfd the child could neither be waited for safely nor be
    // signalled without the risk of hitting a reused number.
    int error = errno;
    ::kill(pid, SIGKILL);
    // The killed child still has to be collected, or it would remain a zombie; a signal that
    // interrupts the wait only repeats it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(util::errno_text(error));
  }

  Child child(pid, std::move(pidfd));
  // Streams that are inherited or tied to /dev/null gave an invalid descriptor, so their optional
  // stays empty and the take functions return nullopt.
  if (in->valid()) child.stdin_.emplace(std::move(*in));
  if (out->valid()) child.stdout_.emplace(std::move(*out));
  if (err->valid()) child.stderr_.emplace(std::move(*err));
  return child;
}

// ---------------------------------------------------------------- the handle

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is let go first. Overwriting its pidfd directly would close it without
    // handing a running child to the reaper.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
    // Moving from an optional leaves it engaged with an emptied value; the exchange makes `other`
    // report no pipe at all.
    stdin_ = std::exchange(other.stdin_, std::nullopt);
    stdout_ = std::exchange(other.stdout_, std::nullopt);
    stderr_ = std::exchange(other.stderr_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  // A child whose status was collected needs no reaper. Otherwise ownership of the pidfd moves on,
  // and the reset below finds nothing left to close.
  if (pidfd_.valid() && !status_) reap_in_background(std::move(pidfd_));
  pidfd_.reset();
}

std::optional<WritePipe> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<ReadPipe> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<ReadPipe> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

std::expected<std::optional<ExitStatus>, std::string> Child::reap(bool block) {
  if (status_) return status_;
  // A moved-from Child has neither a status nor a pidfd and ends up here.
  if (!pidfd_.valid()) return std::unexpected(util::errno_text(ECHILD));
  siginfo_t info{};
  for (;;) {
    int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | (block ? 0 : WNOHANG));
    if (rc == 0) break;
    if (errno != EINTR) return std::unexpected(util::errno_text(errno));
  }
  // With WNOHANG waitid succeeds for a child that is still running too. The zeroed si_pid is what
  // tells the two apart, so `info` must start out cleared.
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus status;
  // Other ends are by signal, with or without a core dump, and si_status then holds the signal's
  // number: exit(3) gives code 3, while SIGKILL leaves code unset and gives signal 9.
  if (info.si_code == CLD_EXITED)
    status.code = info.si_status;
  else
    status.signal = info.si_status;
  status_ = status;
  return status_;
}

std::expected<ExitStatus, std::string> Child::wait() {
  auto status = reap(true);
  if (!status) return std::unexpected(status.error());
  // Without WNOHANG reap returns only an error or a finished child, so the inner optional is set
  // here.
  return **status;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() { return reap(false); }

std::expected<std::optional<ExitStatus>, std::string> Child::wait_for(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  for (;;) {
    // Checking before looking at the clock gives even a zero or negative limit one look at the
    // child.
    auto status = reap(false);
    if (!status || *status) return status;
    // Rounding up keeps the last fraction of a millisecond: 0.4 ms left becomes 1, where cutting
    // it off would report the timeout early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{pidfd_.get(), POLLIN, 0};
    // poll takes an int, so a longer limit is waited for in several rounds, each with the time
    // left worked out anew.
    int timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return std::unexpected(util::errno_text(errno));
  }
}

std::expected<void, std::string> Child::kill(int signal) {
  if (!pidfd_.valid()) return std::unexpected(util::errno_text(ESRCH));
  // The pidfd stays tied to this one process, so after the child was reaped the signal fails with
  // ESRCH, which counts as success.
  if (signal_pidfd(pidfd_.get(), signal) == 0 || errno == ESRCH) return {};
  return std::unexpected(util::errno_text(errno));
}

// ---------------------------------------------------------------- run to the end

namespace {

// Drains `from` into `into` (up to `keep` bytes in all) as far as it goes
// without blocking. False when the stream ended.
std::expected<bool, std::string> drain(ReadPipe& from, std::string& into, std::size_t keep) {
  char chunk[65536];
  auto n = from.read_some(chunk, sizeof chunk);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return false;
  // Bytes past `keep` are read but not stored, so a child that writes a lot does not block on a
  // full pipe. With keep 10, 8 bytes held and 5 read, 2 are appended and 3 dropped.
  if (into.size() < keep) into.append(chunk, std::min(*n, keep - into.size()));
  return true;
}

}  // namespace

std::expected<Captured, std::string> run_and_capture(const std::vector<std::string>& argv, CaptureOptions options) {
  SpawnOptions spawn_options;
  spawn_options.env = std::move(options.env);
  spawn_options.cwd = std::move(options.cwd);
  spawn_options.in = options.input ? Stdio::pipe : Stdio::null;
  spawn_options.out = Stdio::pipe;
  spawn_options.err = Stdio::pipe;
  spawn_options.detach = options.detach;
  auto child = Child::spawn(argv, std::move(spawn_options));
  if (!child) return std::unexpected(child.error());

  std::optional<WritePipe> in = child->take_stdin();
  std::optional<ReadPipe> out = child->take_stdout();
  std::optional<ReadPipe> err = child->take_stderr();
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  // An empty input is closed at once so that the child sees its end. Otherwise the pipe must not
  // block: a write larger than its free room would hold up the loop while the child waits for us
  // to read its output.
  if (in) {
    if (pending.empty())
      in.reset();
    else
      ::fcntl(in->fd(), F_SETFL, ::fcntl(in->fd(), F_GETFL) | O_NONBLOCK);
  }

  using clock = std::chrono::steady_clock;
  const std::optional<clock::time_point> deadline =
      options.limit ? std::optional(clock::now() + *options.limit) : std::nullopt;
  // Milliseconds left for poll(), -1 without a limit, 0 once it passed.
  auto left = [&deadline]() -> int {
    if (!deadline) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
    // poll takes a negative timeout as no limit, so a deadline already passed has to become 0.
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
  };
  const bool own_group = options.detach != Detach::none;
  Captured result;
  auto kill_at_limit = [&]() -> std::expected<Captured, std::string> {
    // A negative number addresses the whole process group. This is right only for a detached
    // child, whose group carries its pid; otherwise only the child itself is signalled.
    if (own_group) ::kill(-child->pid(), SIGKILL);  // what it started goes with it
    (void)child->kill();
    // The status is whatever the child ended with. One that exited just before the kill keeps its
    // exit code although timed_out is set, and the output gathered so far stays in the result.
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    result.status = *status;
    result.timed_out = true;
    return result;
  };

  // The loop follows the streams, not the child. A process the child started that inherited its
  // output keeps the loop going after the child itself has ended.
  while (out || err || in) {
    pollfd polled[3];
    nfds_t count = 0;
    // Closed streams are left out, so positions shift from round to round: with only err and in
    // open, err_at is 0, in_at is 1 and out_at stays -1.
    int out_at = -1, err_at = -1, in_at = -1;
    if (out) out_at = static_cast<int>(count), polled[count++] = {out->fd(), POLLIN, 0};
    if (err) err_at = static_cast<int>(count), polled[count++] = {err->fd(), POLLIN, 0};
    if (in) in_at = static_cast<int>(count), polled[count++] = {in->fd(), POLLOUT, 0};
    const int ready = ::poll(polled, count, left());
    if (ready < 0) {
      if (errno == EINTR) continue;
      // This return destroys `child`, which does not kill the program but leaves it to the
      // background reaper.
      return std::unexpected(util::errno_text(errno));
    }
    if (ready == 0) return kill_at_limit();
    // Any event counts, not only POLLIN. poll also reports hangups and errors, and the read must
    // run on those to notice the end; skipping them would make the loop spin.
    if (out_at >= 0 && polled[out_at].revents) {
      auto more = drain(*out, result.out, options.keep);
      if (!more) return std::unexpected(more.error());
      if (!*more) out.reset();
    }
    if (err_at >= 0 && polled[err_at].revents) {
      auto more = drain(*err, result.err, options.keep);
      if (!more) return std::unexpected(more.error());
      if (!*more) err.reset();
    }
    if (in_at >= 0 && polled[in_at].revents) {
      SigpipeBlock quiet;
      ssize_t n = ::write(in->fd(), pending.data(), pending.size());
      // A non-blocking write may take only part: if 65536 of 100000 bytes fit, the other 34464
      // wait for the next round.
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      // A child that closed its input (EPIPE) or any other write failure
      // ends the input; what it wrote until then still counts.
      bool retry = n < 0 && (errno == EAGAIN || errno == EINTR);
      // Closing our end is what tells the child that its input is over, so it must happen as soon
      // as nothing is pending.
      if (pending.empty() || (n <= 0 && !retry)) in.reset();
    }
  }

  // The same deadline still counts, so this wait gets only what the loop left over. Even at 0
  // wait_for checks once, so a child that has already ended is not taken for a timeout.
  if (deadline) {
    // Its streams closed, it may still linger.
    auto status = child->wait_for(std::chrono::milliseconds(left()));
    if (!status) return std::unexpected(status.error());
    if (!*status) return kill_at_limit();
    result.status = **status;
    return result;
  }
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace kestro::platform
