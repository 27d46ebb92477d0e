// The application as a real process: what a signal from outside and a start
// that cannot decide whether it is the first one do to it. These tests bind
// and free the fixed ports; ctest runs them in a network of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "util/descriptors.hpp"
#include "support/headless_app.hpp"

namespace kestro::platform {
// Readable failure messages: "exit 0", "signal 15".
inline void PrintTo(const ExitStatus& s, std::ostream* os) {
  if (s.code) *os << "exit " << *s.code;
  else *os << "signal " << s.signal;
}
}  // namespace kestro::platform

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestro::platform::Child;
using kestro::platform::Environment;
using kestro::platform::ExitStatus;
using kestro::platform::LineReader;
using kestro::platform::LineRelay;
using kestro::platform::SpawnOptions;
using kestro::platform::Stdio;

// Generous margins around events the tests wait for; never a speed goal.
constexpr auto start_limit = 120s;
constexpr auto end_limit = 60s;

bool port_is_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// A child that is ended when the test leaves early, so nothing outlives it.
struct Running {
  Child child;
  explicit Running(Child c) : child(std::move(c)) {}
  Running(Running&&) = default;
  ~Running() {
    (void)child.kill(SIGKILL);
    (void)child.wait();
  }
  Child* operator->() { return &child; }
  Child& operator*() { return child; }
};

// Every line a child writes to one stream, kept for the test to wait on.
class Lines {
 public:
  void start(Child& child, bool out) {
    auto pipe = out ? child.take_stdout() : child.take_stderr();
    auto relay = LineRelay::start(
        LineReader(std::move(*pipe)),
        [this](std::string line) {
          std::lock_guard lk(mutex_);
          lines_.push_back(std::move(line));
          cv_.notify_all();
        },
        [this](std::optional<std::string>) {
          std::lock_guard lk(mutex_);
          ended_ = true;
          cv_.notify_all();
        });
    relay_.emplace(std::move(*relay));
  }
  ~Lines() {
    if (relay_) relay_->join();
  }
  // Waits until a line holds `text` (false: the stream ended first, or after a long guard).
  bool wait_for(const std::string& text, std::chrono::seconds limit = start_limit) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, limit, [&] { return holds(text) || ended_; }) && holds(text);
  }
  std::vector<std::string> all() {
    if (relay_) relay_->join();
    relay_.reset();
    std::lock_guard lk(mutex_);
    return lines_;
  }

 private:
  bool holds(const std::string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::optional<LineRelay> relay_;
};

// Xvfb on a display number it picks itself, for as long as the object lives.
class Display {
 public:
  Display() {
    SpawnOptions options;
    options.out = Stdio::pipe;
    options.err = Stdio::null;
    // -noreset: a server that resets when its last client leaves never
    // answers a client that connects during the reset, and every check here
    // starts the application anew.
    auto xvfb = Child::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                             std::move(options));
    if (!xvfb) return;
    xvfb_.emplace(std::move(*xvfb));
    LineReader reader(std::move(*xvfb_->take_stdout()));
    if (auto line = reader.next_line(); line && *line && !(*line)->empty()) name_ = ":" + **line;
  }
  ~Display() {
    if (xvfb_) {
      (void)xvfb_->kill(SIGTERM);
      (void)xvfb_->wait();
    }
  }
  const std::string& name() const { return name_; }

 private:
  std::optional<Child> xvfb_;
  std::string name_;
};

// A private home, data, configuration and runtime folder for one start of the application.
struct World {
  kestro::testing::TempFolder folder;
  fs::path root = folder.path();
  fs::path runtime = root / "runtime";
  fs::path log_file = root / "data" / "com.kestro.ai" / "logs" / "Kestro.log";

  World() {
    for (const char* d : {"home", "data", "config", "cache", "runtime"}) fs::create_directories(root / d);
    fs::permissions(runtime, fs::perms::owner_all);
  }

  Environment env(const std::string& display) const {
    Environment env;
    env.set("HOME", (root / "home").string())
        .set("XDG_DATA_HOME", (root / "data").string())
        .set("XDG_CONFIG_HOME", (root / "config").string())
        .set("XDG_CACHE_HOME", (root / "cache").string())
        .set("XDG_RUNTIME_DIR", runtime.string())
        .set("NO_AT_BRIDGE", "1")
        .set("KESTRO_TEST_PAGES", KESTRO_E2E_PAGES)
        // Nothing listens there: the agent service start-up ends at once.
        .set("KESTRO_DOWNLOAD_BASE", "http://127.0.0.1:9")
        .remove("WAYLAND_DISPLAY")
        .remove("DBUS_SESSION_BUS_ADDRESS");
    if (display.empty()) env.set("KESTRO_HEADLESS", "1").remove("DISPLAY");
    else env.set("DISPLAY", display).set("GDK_BACKEND", "x11").remove("KESTRO_HEADLESS");
    return env;
  }

  std::expected<Child, std::string> start(const std::string& display) const {
    SpawnOptions options;
    options.env = env(display);
    options.cwd = root;
    options.in = Stdio::null;
    options.out = Stdio::pipe;
    options.err = Stdio::pipe;
    return Child::spawn({KESTRO_APP_EXE}, std::move(options));
  }
};

// A process of our own listening on `port`, as a service left behind would.
std::optional<Running> listener_on(std::uint16_t port) {
  SpawnOptions options;
  options.out = Stdio::pipe;
  auto child = Child::spawn({"python3", "-c",
                             "import socket, sys, time\n"
                             "s = socket.socket()\n"
                             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                             "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                             "s.listen()\n"
                             "print('listening', flush=True)\n"
                             "time.sleep(600)\n",
                             std::to_string(port)},
                            std::move(options));
  if (!child) return std::nullopt;
  Running running(std::move(*child));
  LineReader reader(std::move(*running->take_stdout()));
  auto line = reader.next_line();
  if (!line || !*line || **line != "listening") return std::nullopt;
  return running;
}

ExitStatus wait_or_kill(Running& running) {
  Child& child = *running;
  auto status = child.wait_for(end_limit);
  if (status && *status) return **status;
  (void)child.kill(SIGKILL);
  return *child.wait();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

bool fixed_ports_free() { return port_is_free(18925) && port_is_free(19000) && port_is_free(30789); }

// The windowed application started in `world`, its lines going to `out` and
// `err`, once its office server is up.
std::expected<Running, std::string> start_windowed(const World& world, const Display& display, Lines& out, Lines& err) {
  auto started = world.start(display.name());
  if (!started) return std::unexpected(started.error());
  Running app(std::move(*started));
  out.start(*app, true);
  err.start(*app, false);
  if (!out.wait_for("办公室状态服务器已启动")) return std::unexpected(joined(out.all()) + joined(err.all()));
  return app;
}

TEST(AppProcess, ExitSignalsRunTheExitHandlingOfTheWindowedApplication) {
  Display display;
  if (display.name().empty()) GTEST_SKIP() << "no Xvfb display available";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = strsignal(sig);
    // Outside a network of its own, the exit handling would end whatever else listens there.
    if (!fixed_ports_free()) GTEST_SKIP() << "the application's fixed ports are in use here";
    World world;
    Lines out, err;
    auto started = start_windowed(world, display, out, err);
    ASSERT_TRUE(started) << name << "\n" << started.error();
    Running& app = *started;

    // What a service started while the application ran looks like.
    auto service = listener_on(18925);
    ASSERT_TRUE(service) << name;
    auto callback = listener_on(30789);
    ASSERT_TRUE(callback) << name;

    ASSERT_TRUE(app->kill(sig)) << name;
    const ExitStatus status = wait_or_kill(app);
    const auto lines = out.all();
    EXPECT_EQ(status, (ExitStatus{0, 0})) << name << "\n" << joined(lines) << joined(err.all());

    const std::vector<std::string> exit_lines = {
        "[退出请求] 收到退出请求，开始清理子进程...", "[退出请求] 已清理端口 18925 进程",
        "[退出请求] 已清理端口 30789 进程",          "[退出清理] 开始清理子进程...",
        "[退出清理] 已清理端口 18925 进程",          "[退出清理] 已清理端口 30789 进程",
    };
    std::size_t next = 0;
    for (const auto& line : lines)
      if (next < exit_lines.size() && line.ends_with("[INFO] " + exit_lines[next])) ++next;
    EXPECT_EQ(next, exit_lines.size()) << name << ": exit lines missing or out of order\n" << joined(lines);
    for (const auto& line : lines) EXPECT_EQ(line.find("改用无界面模式"), std::string::npos) << name << ": " << line;

    // The services are gone and the application's own port is free again.
    EXPECT_EQ(wait_or_kill(*service).signal, SIGKILL) << name;
    EXPECT_EQ(wait_or_kill(*callback).signal, SIGKILL) << name;
    EXPECT_TRUE(port_is_free(18925) && port_is_free(19000) && port_is_free(30789)) << name;
  }
}

// The web view keeps a few files open for reading without close-on-exec
// (its random source, the memory figures it watches); they are its own, and
// the restart closes them. Everything else is ours and must be close-on-exec.
bool web_view_file(const kestro::util::OpenDescriptor& d) {
  const bool read_only = (d.flags & O_ACCMODE) == O_RDONLY;
  return read_only && (d.target == "/dev/urandom" || d.target.starts_with("/proc/") ||
                       d.target.starts_with("/sys/fs/cgroup/"));
}

// An exec (the restart in place, or a helper that the web view starts with
// every descriptor inherited) receives nothing of ours from the running
// windowed application: no listener, no connection it holds open, no pipe
// or event descriptor.
TEST(AppProcess, TheRunningApplicationHandsNoDescriptorOfItsOwnToAnExec) {
  Display display;
  if (display.name().empty()) GTEST_SKIP() << "no Xvfb display available";
  if (!fixed_ports_free()) GTEST_SKIP() << "the application's fixed ports are in use here";
  World world;
  Lines out, err;
  auto started = start_windowed(world, display, out, err);
  ASSERT_TRUE(started) << started.error();
  Running& app = *started;

  // A kept-alive connection that the office server has answered and holds open.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(19000);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:19000\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char reply[512];
  ASSERT_GT(::recv(client, reply, sizeof reply, 0), 0);

  auto kept = kestro::util::inheritable_descriptors(app->pid());
  ASSERT_TRUE(kept) << kept.error();
  std::string ours;
  for (const auto& d : *kept)
    if (!web_view_file(d)) ours += std::to_string(d.fd) + " -> " + d.target + "\n";
  EXPECT_EQ(ours, "");
  ::close(client);
  (void)app->kill(SIGTERM);
  wait_or_kill(app);
}

// A start that cannot tell whether it is the first ends with one error line
// and starts nothing: no log, no window, no server on the fixed ports.
TEST(AppProcess, UndecidedSingleInstanceClaimEndsTheStart) {
  struct Case {
    const char* name;
    // Spoils the runtime folder; answers what the one error line must hold.
    std::function<std::string(const World&, std::optional<kestro::platform::UniqueFd>&)> spoil;
  } cases[] = {
      {"the runtime folder is a file",
       [](const World& w, auto&) {
         std::ofstream(w.runtime / "com.kestro.ai") << "not a folder";
         return (w.runtime / "com.kestro.ai").string() + " is not a folder";
       }},
      {"the lock is held by a copy that never answers",
       [](const World& w, std::optional<kestro::platform::UniqueFd>& held) {
         fs::create_directories(w.runtime / "com.kestro.ai");
         fs::permissions(w.runtime / "com.kestro.ai", fs::perms::owner_all);
         const fs::path lock = w.runtime / "com.kestro.ai" / "instance.lock";
         held.emplace(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         EXPECT_EQ(::flock(held->get(), LOCK_EX), 0);
         return "another instance holds " + lock.string() + " but does not answer";
       }},
  };
  for (const auto& c : cases) {
    World world;
    std::optional<kestro::platform::UniqueFd> held;
    const std::string expected = "[单实例] " + c.spoil(world, held);
    Lines out, err;
    auto started = world.start("");
    ASSERT_TRUE(started) << started.error();
    Running app(std::move(*started));
    out.start(*app, true);
    err.start(*app, false);
    const ExitStatus status = wait_or_kill(app);
    EXPECT_EQ(status, (ExitStatus{1, 0})) << c.name;
    EXPECT_EQ(err.all(), std::vector<std::string>{expected}) << c.name;
    EXPECT_EQ(out.all(), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(fs::exists(world.log_file)) << c.name;
  }
}

}  // namespace
