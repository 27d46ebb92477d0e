// Shared pieces of the bridge tests: a private profile folder that HOME
// points at (with the gateway's configuration inside), the log records, a
// tool runner that stands in for netstat/taskkill, free loopback ports, and
// a headless application with the command table and the pages' windows.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "bridge/bridge_endpoints.hpp"
#include "bridge/callback_server.hpp"
#include "core/app_state.hpp"
#include "net/http_server.hpp"
#include "platform/windows_tools.hpp"
#include "support/headless_app.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_tasklist.hpp"
#include "util/json.hpp"
#include "support/test_env.hpp"

namespace bridge_test {

namespace fs = std::filesystem;
using kestro::testing::ScopedEnv;
using kestro::testing::read_bytes;
using kestro::testing::write_bytes;
using kestro::util::Json;



// HOME is a fresh folder and USERPROFILE is unset while this lives.
class ProfileFolder {
 public:
  ProfileFolder() : home_env_("HOME", home().string()), profile_env_("USERPROFILE", std::nullopt) {
    fs::create_directories(home());
  }
  fs::path root() const { return tmp_.path(); }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path config() const { return home() / ".dezavavi" / "dezavavi.json"; }
  void write_config(std::string_view text) const { write_bytes(config(), text); }
  // The gateway listens on `port` and expects `secret`.
  void point_at(std::uint16_t port, std::string_view secret) const {
    write_config(kestro::util::to_json_text(Json{{"gateway", {{"port", port}}}, {"webhook", {{"secret", secret}}}}));
  }

 private:
  kestro::testing::TempFolder tmp_;
  ScopedEnv home_env_;
  ScopedEnv profile_env_;
};

// Every record of the default logger while it lives, from info up (the
// server's own debug lines are not part of what the bridge says), as
// "I text", "W text", "E text". `on_line` runs inside the logging call,
// before the logger returns.
class LogCapture : public kestro::testing::LogCapture {
 public:
  LogCapture() : kestro::testing::LogCapture(spdlog::level::info) {}
};

// The bridge's lines only: the servers' own lines (a fake's about a cut,
// say) are not part of what the bridge says.
inline std::vector<std::string> bridge_lines(const LogCapture& log) {
  std::vector<std::string> out;
  for (auto& l : log.lines())
    if (l.find("[DezaVavi Backend]") != std::string::npos) out.push_back(l);
  return out;
}

// Answers netstat with a prepared output, tasklist from a table and
// taskkill with success, recording every command line.
class ScriptedTools final : public kestro::platform::ToolRunner {
 public:
  std::expected<kestro::platform::ToolOutput, std::string> netstat = kestro::platform::ToolOutput{};
  kestro::testing::ScriptedTasklist tasklist;

  std::expected<kestro::platform::ToolOutput, std::string> run(std::string_view program,
                                                               const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> call{std::string(program)};
    call.insert(call.end(), args.begin(), args.end());
    calls_.push_back(call);
    if (program == "netstat") return netstat;
    if (program == "taskkill") return kestro::platform::ToolOutput{0, "SUCCESS\r\n", ""};
    if (program == "tasklist") return tasklist.answer(args);
    return std::unexpected(std::string("unexpected command"));
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

// A port on which nothing listens right now (on 127.0.0.1 and ::1).
inline std::uint16_t free_port() {
  for (;;) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();
    if (kestro::net::probe_bind("127.0.0.1", port) && kestro::net::probe_bind("::1", port)) return port;
  }
}

// Holds a port the way another program would.
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), port}) {}
  void release() {
    std::lock_guard lock(mutex_);
    acceptor_.close();
  }

 private:
  std::mutex mutex_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// Sends one request to 127.0.0.1:`port` and reads the reply to its end.
inline void answer_one_request(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return;
  const std::string request = "GET /callback HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  char buffer[512];
  while (!ec) socket.read_some(boost::asio::buffer(buffer), ec);
}

// Learns the callback server's port once it serves, stops it on request and
// waits until serving has ended.
class ServingProbe {
 public:
  // Installs the probe's hooks into `settings`.
  void attach(kestro::bridge::CallbackServerSettings& settings) {
    settings.on_serving = [this](kestro::net::HttpServer& server) {
      std::lock_guard lock(mutex_);
      server_ = &server;
      port_ = server.local_port();
      cv_.notify_all();
    };
    settings.on_served = [this] {
      std::lock_guard lock(mutex_);
      served_ = true;
      cv_.notify_all();
    };
  }
  std::uint16_t wait_port() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return server_ != nullptr; });
    return port_;
  }
  std::string callback_url() { return "http://127.0.0.1:" + std::to_string(wait_port()) + "/callback"; }

  // A server left serving would outlive the application's run time (its
  // task waits outside the io_context), so every test ends what it started.
  void stop() {
    wait_port();
    stop_if_serving();
  }
  void stop_if_serving() {
    std::unique_lock lock(mutex_);
    if (!server_) return;
    if (!std::exchange(stop_requested_, true)) {
      // A stop that came before serving began would make that attempt fail
      // (and the task retry): first see one request answered.
      answer_one_request(port_);
      server_->stop();
    }
    cv_.wait(lock, [&] { return served_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  kestro::net::HttpServer* server_ = nullptr;
  std::uint16_t port_ = 0;
  bool stop_requested_ = false;
  bool served_ = false;
};

// The headless application with AppState, the command table, the scripted
// tools and the windows "main" and "home_panel".
class BridgeApp {
 public:
  explicit BridgeApp(std::optional<kestro::bridge::BridgeEndpoints> endpoints = std::nullopt) {
    auto& app = h_.app();
    app.manage(std::make_shared<kestro::core::SharedAppState>());
    app.manage<kestro::platform::ToolRunner>(tools_);
    if (endpoints) app.manage(std::make_shared<kestro::bridge::BridgeEndpoints>(std::move(*endpoints)));
    app.set_command_handler(
        [&app](kestro::shell::InvokeCall& call) { return kestro::app::dispatch_command(app, call); });
    h_.start();
    app.run_on_main([&] {
      app.create_window({.label = "main"});
      app.create_window({.label = "home_panel"});
    });
  }

  ~BridgeApp() {
    for (auto* probe : probes_) probe->stop_if_serving();
  }

  // The probe's server is stopped before the application goes.
  void stop_on_exit(ServingProbe& probe) { probes_.push_back(&probe); }

  kestro::shell::App& app() { return h_.app(); }
  ScriptedTools& tools() { return *tools_; }
  kestro::shell::headless::TestPage page(const std::string& label) { return h_.page(label); }

  // Events reach the pages through the main loop; this waits until every
  // delivery posted so far has arrived.
  void flush_events() {
    h_.app().run_on_main([] {});
  }

  // Runs the server task to its end (or until `stop` for a serving one).
  std::future<void> run_task(kestro::bridge::CallbackServerSettings settings) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::co_spawn(
        h_.app().runtime().io(),
        [](kestro::shell::App& app, kestro::bridge::CallbackServerSettings settings,
           std::shared_ptr<std::promise<void>> done) -> boost::asio::awaitable<void> {
          co_await kestro::bridge::callback_server_task(app, std::move(settings));
          done->set_value();
        }(h_.app(), std::move(settings), done),
        boost::asio::detached);
    return finished;
  }

 private:
  std::shared_ptr<ScriptedTools> tools_ = std::make_shared<ScriptedTools>();
  std::vector<ServingProbe*> probes_;
  kestro::testing::HeadlessApp h_;
};

// Event names and payloads a page received, in order.
inline std::vector<std::pair<std::string, std::string>> received(const kestro::shell::headless::TestPage& page) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& d : page.deliveries()) out.emplace_back(d.event, d.payload_json);
  return out;
}

}  // namespace bridge_test
