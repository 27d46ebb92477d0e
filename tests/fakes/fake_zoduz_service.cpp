// A stand-in for the agent service executable (built as `kestro.exe`). It
// answers the three command lines the application runs:
//
//   kestro.exe init --defaults --accept-security   (reads its answers from stdin)
//   kestro.exe env set NAME VALUE
//   kestro.exe app --host 127.0.0.1 --port N       (serves HTTP until ended)
//
// Every run appends one JSON line {"pid", "argv", "env", "stdin"} to the file
// named by FAKE_ZODUZ_RECORD. The app run serves GET / and POST
// /api/console/chat (a slow event stream) and appends {"chat": body} lines.
//
// Told through the environment:
//   FAKE_ZODUZ_INIT_EXIT=n        exit code of init (default 0)
//   FAKE_ZODUZ_INIT_DELAY_MS=n    init works this long before it exits
//   FAKE_ZODUZ_NO_MARKER=1        init leaves no .kestro/config.json behind
//   FAKE_ZODUZ_ENV_SET_EXIT=n     exit code of env set (default 0)
//   FAKE_ZODUZ_ENV_SET_HANG=1     env set never exits
//   FAKE_ZODUZ_BAD_UTF8=1         every run also prints lines that are not UTF-8
//   FAKE_ZODUZ_CHATTY=n           every run prints n lines on stdout and on stderr
//   FAKE_ZODUZ_APP_MODE=serve|silent|exit   silent: listens, never answers;
//                                 exit: ends at once with FAKE_ZODUZ_APP_EXIT
//   FAKE_ZODUZ_503_COUNT=n        the first n GET / answer 503
//   FAKE_ZODUZ_ROOT_STATUS=n      status of GET / once the 503s are over (default 200)
//   FAKE_ZODUZ_CHAT_PAUSE_MS=n    pause between the chat stream's events (default 200)
//
// The app run ends by itself when the process that started it goes away, so
// a test that dies leaves no service behind.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "net/http_server.hpp"
#include "net/replies.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace {

using kestro::asio::awaitable;
namespace net = kestro::net;
namespace asio = kestro::asio;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtol(v, nullptr, 10);
}

void append_record(const nlohmann::json& record) {
  const char* path = std::getenv("FAKE_ZODUZ_RECORD");
  if (!path || !*path) return;
  const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

nlohmann::json environment_object() {
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = kestro::util::lossy_utf8(entry.substr(eq + 1));
  }
  return env;
}

std::string read_all_stdin() {
  std::string input;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  return input;
}

// The output a run prints besides its own lines.
void print_extras(const std::string& what) {
  if (env_number("FAKE_ZODUZ_BAD_UTF8", 0) == 1) {
    std::cout << what << " before\n" << "\xff\xfe broken \xc3(\n" << what << " after\n" << std::flush;
    std::cerr << what << " error \xe2\x82 cut\n" << std::flush;
  }
  const long chatty = env_number("FAKE_ZODUZ_CHATTY", 0);
  const std::string filler(80, 'x');
  for (long i = 0; i < chatty; ++i) {
    std::cout << what << " out " << i << ' ' << filler << '\n';
    std::cerr << what << " err " << i << ' ' << filler << '\n';
  }
  std::cout << std::flush;
  std::cerr << std::flush;
}

int run_init() {
  std::cout << "initialising with defaults\n" << std::flush;
  std::cerr << "init: no terminal, using defaults\n" << std::flush;
  print_extras("init");
  const long delay = env_number("FAKE_ZODUZ_INIT_DELAY_MS", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  const long code = env_number("FAKE_ZODUZ_INIT_EXIT", 0);
  if (code == 0 && env_number("FAKE_ZODUZ_NO_MARKER", 0) != 1) {
    std::string profile = env_or("USERPROFILE", env_or("HOME", ""));
    if (!profile.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(profile) / ".kestro", ec);
      int fd = ::open((std::filesystem::path(profile) / ".kestro" / "config.json").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, "{}\n", 3);
        ::close(fd);
      }
    }
  }
  return static_cast<int>(code);
}

int run_env_set(const std::string& name) {
  std::cout << "  stored " << name << "  \n\n" << std::flush;
  print_extras("env set " + name);
  if (env_number("FAKE_ZODUZ_ENV_SET_HANG", 0) == 1)
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  return static_cast<int>(env_number("FAKE_ZODUZ_ENV_SET_EXIT", 0));
}

// Ends this process once the one that started it has gone.
void watch_parent() {
  const pid_t parent = ::getppid();
  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (::getppid() != parent) std::_Exit(0);
    }
  }).detach();
}

// Listens and never accepts: connections queue in the backlog, and every
// request waits for an answer that never comes.
int run_silent(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    std::cerr << "bind failed\n";
    return 1;
  }
  std::cout << "kestro app listening (silent) on 127.0.0.1:" << port << "\n" << std::flush;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

awaitable<net::Response> chat(net::Request request) {
  append_record({{"chat", kestro::util::lossy_utf8(request.body)}});
  const auto pause = std::chrono::milliseconds(env_number("FAKE_ZODUZ_CHAT_PAUSE_MS", 200));
  net::Response r;
  r.headers.set(net::http::field::content_type, "text/event-stream");
  r.headers.set(net::http::field::cache_control, "no-cache");
  r.stream = [pause](net::StreamWriter& writer) -> awaitable<std::expected<void, std::string>> {
    const std::vector<std::string> events{
        R"({"type":"start"})",
        R"({"type":"delta","text":"正在"})",
        R"({"type":"delta","text":"处理"})",
        R"({"type":"done"})",
    };
    for (const auto& e : events) {
      const std::string event = "data: " + e + "\n\n";
      if (!co_await writer.write(event)) co_return std::expected<void, std::string>{};
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(pause);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::expected<void, std::string>{};
  };
  co_return r;
}

int run_app(const std::string& host, int port) {
  watch_parent();
  const std::string mode = env_or("FAKE_ZODUZ_APP_MODE", "serve");
  if (mode == "exit") return static_cast<int>(env_number("FAKE_ZODUZ_APP_EXIT", 3));
  print_extras("app");
  if (mode == "silent") return run_silent(port);

  auto failures_left = std::make_shared<std::atomic<long>>(env_number("FAKE_ZODUZ_503_COUNT", 0));
  const int root_status = static_cast<int>(env_number("FAKE_ZODUZ_ROOT_STATUS", 200));
  net::Router router;
  router.add(net::http::verb::get, "/", [failures_left, root_status](net::Request) -> awaitable<net::Response> {
    if (failures_left->fetch_sub(1) > 0) co_return net::text_reply(net::http::status::service_unavailable, "warming up");
    co_return net::text_reply(static_cast<net::http::status>(root_status), "kestro fake service");
  });
  router.add(net::http::verb::post, "/api/console/chat", chat);

  asio::io_context io;
  net::HttpServer server(io.get_executor(), std::move(router));
  if (auto bound = server.bind(host, static_cast<std::uint16_t>(port)); !bound) {
    std::cerr << "bind failed: " << bound.error() << "\n";
    return 1;
  }
  std::cout << "kestro app listening on " << host << ":" << port << "\n" << std::flush;
  std::cerr << "app: ready\n" << std::flush;
  asio::co_spawn(io, server.serve(), asio::detached);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  nlohmann::json record{{"pid", ::getpid()}, {"argv", nlohmann::json::array()}, {"env", environment_object()}};
  for (const auto& a : args) record["argv"].push_back(kestro::util::lossy_utf8(a));

  if (args.size() == 4 && args[1] == "init" && args[2] == "--defaults" && args[3] == "--accept-security") {
    record["stdin"] = kestro::util::lossy_utf8(read_all_stdin());
    append_record(record);
    return run_init();
  }
  record["stdin"] = nullptr;
  append_record(record);
  if (args.size() == 5 && args[1] == "env" && args[2] == "set") return run_env_set(args[3]);
  if (args.size() == 6 && args[1] == "app" && args[2] == "--host" && args[4] == "--port")
    return run_app(args[3], std::atoi(args[5].c_str()));
  std::cerr << "usage: kestro.exe init --defaults --accept-security | env set NAME VALUE | app --host H --port N\n";
  return 2;
}
