// The application as a real process: what a signal from outside and a start
// that cannot decide whether it is the first one do to it. These tests bind
// and free the fixed ports; ctest runs them in a network of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

  fs::path temp = root / "tmp";
  // XDG_RUNTIME_DIR as the start gets it (none: unset).
  std::optional<fs::path> runtime_named = runtime;
  // Set last, over the World's own.
  std::vector<std::pair<std::string, std::string>> overrides;

  World() {
    for (const char* d : {"home", "data", "config", "cache", "runtime", "tmp"}) fs::create_directories(root / d);
    fs::permissions(runtime, fs::perms::owner_all);
  }

  // Where a start that passes the runtime folder over keeps its own.
  fs::path temp_runtime() const { return temp / ("kestro-runtime-" + std::to_string(::geteuid())); }

  Environment env(const std::string& display) const {
    Environment env;
    env.set("HOME", (root / "home").string())
        .set("XDG_DATA_HOME", (root / "data").string())
        .set("XDG_CONFIG_HOME", (root / "config").string())
        .set("XDG_CACHE_HOME", (root / "cache").string())
        .set("TMPDIR", temp.string())
        .set("NO_AT_BRIDGE", "1")
        .set("KESTRO_TEST_PAGES", KESTRO_E2E_PAGES)
        // Nothing listens there: the agent service start-up ends at once.
        .set("KESTRO_DOWNLOAD_BASE", "http://127.0.0.1:9")
        .remove("WAYLAND_DISPLAY")
        .remove("DBUS_SESSION_BUS_ADDRESS");
    if (runtime_named) env.set("XDG_RUNTIME_DIR", runtime_named->string());
    else env.remove("XDG_RUNTIME_DIR");
    for (const auto& [name, value] : overrides) env.set(name, value);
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

constexpr uid_t nobody = 65534;
// Folders of another user: root makes them by giving its own away.
bool can_give_away() { return ::geteuid() == 0; }
// Where a start looks after XDG_RUNTIME_DIR; a test that needs its start to
// pass it over cannot run where it exists.
fs::path session_runtime() { return fs::path("/run/user") / std::to_string(::geteuid()); }

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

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
    std::function<std::string(World&, std::optional<kestro::platform::UniqueFd>&)> spoil;
  } cases[] = {
      {"the runtime folder is a file",
       [](World& w, auto&) {
         std::ofstream(w.runtime / "com.kestro.ai") << "not a folder";
         return (w.runtime / "com.kestro.ai").string() + " is not a folder";
       }},
      {"the lock is held by a copy that never answers",
       [](World& w, std::optional<kestro::platform::UniqueFd>& held) {
         fs::create_directories(w.runtime / "com.kestro.ai");
         fs::permissions(w.runtime / "com.kestro.ai", fs::perms::owner_all);
         const fs::path lock = w.runtime / "com.kestro.ai" / "instance.lock";
         held.emplace(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         EXPECT_EQ(::flock(held->get(), LOCK_EX), 0);
         return "another instance holds " + lock.string() + " but does not answer";
       }},
      // With XDG_RUNTIME_DIR unset and no session folder, the folder in the
      // temporary folder is the last one to try, and another user's is refused.
      {"the fallback in the temporary folder is another user's",
       [](World& w, auto&) {
         w.runtime_named.reset();
         fs::create_directories(w.temp_runtime());
         fs::permissions(w.temp_runtime(), fs::perms::all);
         EXPECT_EQ(::chown(w.temp_runtime().c_str(), nobody, static_cast<gid_t>(-1)), 0);
         return "no usable runtime folder; XDG_RUNTIME_DIR is not set; cannot use " + session_runtime().string() +
                ": No such file or directory (os error 2); " + w.temp_runtime().string() + " belongs to another user";
       }},
  };
  for (const auto& c : cases) {
    World world;
    if (std::string(c.name).find("another user") != std::string::npos && !can_give_away()) {
      std::cout << "[ skipped  ] " << c.name << ": giving a folder to another user takes root\n";
      continue;
    }
    if (fs::exists(session_runtime())) GTEST_SKIP() << "the session's runtime folder exists here: starts would take it";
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

// The runtime folder a start is left with (another user's, as su and sudo -u
// leave it; one that does not exist; one too deep for a socket's address) is
// passed over for a private folder of our own, said in the log, and the
// start goes on.
TEST(AppProcess, AnUnusableRuntimeFolderIsPassedOverForAPrivateOneOfOurOwn) {
  if (fs::exists(session_runtime())) GTEST_SKIP() << "the session's runtime folder exists here: the start would take it";
  if (!fixed_ports_free()) GTEST_SKIP() << "the application's fixed ports are in use here";
  struct Case {
    const char* name;
    std::function<void(World&)> spoil;
    std::string reason;  // in the log line
  };
  const Case cases[] = {
      {"another user's",
       [](World& w) { EXPECT_EQ(::chown(w.runtime.c_str(), nobody, static_cast<gid_t>(-1)), 0); },
       "belongs to another user"},
      {"missing", [](World& w) { w.runtime_named = w.root / "run-user-4242"; }, "No such file or directory"},
      {"too deep for the socket",
       [](World& w) {
         // 40 CJK characters are 120 bytes: the socket's path is well past 108.
         std::string name;
         for (int i = 0; i < 40; ++i) name += "运";
         w.runtime_named = w.root / name;
         fs::create_directories(*w.runtime_named);
         fs::permissions(*w.runtime_named, fs::perms::owner_all);
       },
       "is too long"},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "another user's" && !can_give_away()) {
      std::cout << "[ skipped  ] " << c.name << ": giving a folder to another user takes root\n";
      continue;
    }
    World world;
    c.spoil(world);
    Lines out, err;
    auto started = world.start("");
    ASSERT_TRUE(started) << c.name << ": " << started.error();
    Running app(std::move(*started));
    out.start(*app, true);
    err.start(*app, false);
    ASSERT_TRUE(out.wait_for("办公室状态服务器已启动")) << c.name << "\n" << joined(out.all()) << joined(err.all());
    EXPECT_TRUE(out.wait_for("[单实例] 运行时目录不可用: ")) << c.name;
    EXPECT_TRUE(out.wait_for(c.reason)) << c.name;
    EXPECT_TRUE(out.wait_for("[单实例] 使用运行时目录 " + world.temp_runtime().string())) << c.name;
    const fs::path socket = world.temp_runtime() / "com.kestro.ai" / "instance.sock";
    struct stat st {};
    EXPECT_EQ(::lstat(socket.c_str(), &st), 0) << c.name << ": " << socket;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.name;
    EXPECT_EQ(mode_of(world.temp_runtime()), 0700u) << c.name;
    ASSERT_TRUE(app->kill(SIGTERM)) << c.name;
    EXPECT_EQ(wait_or_kill(app), (ExitStatus{0, 0})) << c.name << "\n" << joined(out.all()) << joined(err.all());
  }
}

// Under umask 000 the folders the application makes for itself are the
// user's alone (else anyone could rename a file over the store, its key or
// the log); the folders it found are left with the modes they had.
TEST(AppProcess, TheApplicationsOwnFoldersArePrivateUnderUmask000) {
  if (!fixed_ports_free()) GTEST_SKIP() << "the application's fixed ports are in use here";
  World world;
  ::chmod((world.root / "data").c_str(), 0755);
  Lines out, err;
  const mode_t saved = ::umask(000);
  auto started = world.start("");
  ::umask(saved);
  ASSERT_TRUE(started) << started.error();
  Running app(std::move(*started));
  out.start(*app, true);
  err.start(*app, false);
  ASSERT_TRUE(out.wait_for("办公室状态服务器已启动")) << joined(out.all()) << joined(err.all());
  // The store steps run once the store's key is there, a moment after the
  // start; the setting they read last says they are done.
  ASSERT_TRUE(out.wait_for("auto_start: ")) << joined(out.all()) << joined(err.all());
  ASSERT_TRUE(app->kill(SIGTERM));
  EXPECT_EQ(wait_or_kill(app), (ExitStatus{0, 0})) << joined(out.all()) << joined(err.all());
  const fs::path data = world.root / "data" / "com.kestro.ai";
  const fs::path config = world.root / "config" / "com.kestro.ai";
  ASSERT_TRUE(fs::exists(data / "store.json")) << "the start saved no store";
  ASSERT_TRUE(fs::exists(config / "store.key")) << "the start kept no store key";
  for (const fs::path& folder : {data, data / "logs", config})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  EXPECT_EQ(mode_of(world.root / "data"), 0755u) << "a folder that was there keeps its mode";
}

// A start that cannot go on shows why in a message window where it has a
// display, besides the line on standard error; ending it by a signal ends it.
TEST(AppProcess, AStartThatCannotGoOnShowsAMessageWindow) {
  Display display;
  if (display.name().empty()) GTEST_SKIP() << "no Xvfb display available";
  if (!can_give_away()) GTEST_SKIP() << "giving a folder to another user takes root";
  if (fs::exists(session_runtime())) GTEST_SKIP() << "the session's runtime folder exists here: the start would take it";
  World world;
  world.runtime_named.reset();
  fs::create_directories(world.temp_runtime());
  ASSERT_EQ(::chown(world.temp_runtime().c_str(), nobody, static_cast<gid_t>(-1)), 0);
  Lines out, err;
  auto started = world.start(display.name());
  ASSERT_TRUE(started) << started.error();
  Running app(std::move(*started));
  out.start(*app, true);
  err.start(*app, false);
  ASSERT_TRUE(err.wait_for("[单实例] no usable runtime folder")) << joined(err.all());
  // The window's title is the product's name; nothing else runs on this display.
  bool shown = false;
  for (int i = 0; i < 600 && !shown; ++i) {
    SpawnOptions options;
    options.out = Stdio::pipe;
    options.err = Stdio::null;
    auto tree = Child::spawn({"xwininfo", "-root", "-tree", "-display", display.name()}, std::move(options));
    ASSERT_TRUE(tree) << tree.error();
    LineReader reader(std::move(*tree->take_stdout()));
    while (auto line = reader.next_line()) {
      if (!*line) break;
      if ((*line)->find("\"Kestro\"") != std::string::npos) shown = true;
    }
    (void)tree->wait();
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shown) << "no window titled \"Kestro\" came up";
  ASSERT_TRUE(app->kill(SIGTERM));
  EXPECT_EQ(wait_or_kill(app).signal, SIGTERM);
  EXPECT_EQ(out.all(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(world.log_file));
}

// A display number no X server serves here.
std::string unserved_display() {
  for (int n = 97; n < 1000; ++n)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return ":" + std::to_string(n);
  return {};
}

// A display that is named but cannot be opened ends the start with its
// reason: a copy without windows would hold the single instance, and every
// later start would hand over to it and show nothing.
TEST(AppProcess, ADisplayThatCannotBeOpenedEndsTheStart) {
  const std::string display = unserved_display();
  if (display.empty()) GTEST_SKIP() << "every display number is served here";
  if (!fixed_ports_free()) GTEST_SKIP() << "the application's fixed ports are in use here";
  World world;
  Lines out, err;
  auto started = world.start(display);
  ASSERT_TRUE(started) << started.error();
  Running app(std::move(*started));
  out.start(*app, true);
  err.start(*app, false);
  EXPECT_EQ(wait_or_kill(app), (ExitStatus{1, 0}));
  EXPECT_EQ(err.all(), std::vector<std::string>{"building the application failed: cannot open a display"});
  for (const auto& line : out.all()) EXPECT_EQ(line.find("办公室状态服务器已启动"), std::string::npos) << line;
  EXPECT_TRUE(fixed_ports_free());
}

// A relative XDG_DATA_HOME names no folder (the XDG rules ignore it): the
// pages' website data (their local storage) goes below the data folder we
// resolved, never below the folder the start ran in.
TEST(AppProcess, WebsiteDataStaysInOurFoldersWhateverTheWorkingFolder) {
  Display display;
  if (display.name().empty()) GTEST_SKIP() << "no Xvfb display available";
  if (!fixed_ports_free()) GTEST_SKIP() << "the application's fixed ports are in use here";
  World world;
  world.overrides = {{"XDG_DATA_HOME", "rel-data"}};
  Lines out, err;
  auto started = start_windowed(world, display, out, err);
  ASSERT_TRUE(started) << started.error();
  Running& app = *started;
  ASSERT_TRUE(out.wait_for("e2e page loaded in login_panel")) << joined(out.all());
  // WebKit makes its folders as its storage starts; either place tells.
  const fs::path ours = world.root / "home" / ".local" / "share" / "kestro";
  const fs::path working = world.root / "rel-data" / "kestro";
  for (int i = 0; i < 1200 && !fs::exists(ours) && !fs::exists(working); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(ours)) << "no website data below the resolved data folder";
  ASSERT_TRUE(out.wait_for("auto_start: ")) << "the store steps did not run: " << joined(out.all());
  ASSERT_TRUE(app->kill(SIGTERM));
  EXPECT_EQ(wait_or_kill(app), (ExitStatus{0, 0})) << joined(out.all()) << joined(err.all());
  EXPECT_FALSE(fs::exists(working)) << "website data below the working folder";
  EXPECT_TRUE(fs::exists(world.root / "home" / ".local" / "share" / "com.kestro.ai" / "store.json"));
}

}  // namespace
