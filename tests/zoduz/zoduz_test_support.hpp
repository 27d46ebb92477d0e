// Shared pieces of the agent service start-up tests: the events an
// application sent, ZIP archives written on the spot, the fake service
// executable, environment variables set for one test, and short settings.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/port_utils.hpp"
#include "platform/process.hpp"
#include "shell/app.hpp"
#include "support/headless_app.hpp"
#include "support/test_env.hpp"
#include "support/zip_builder.hpp"
#include "util/asio.hpp"
#include "zoduz/zoduz_settings.hpp"

#ifndef KESTRO_FAKE_ZODUZ_EXE
#error "KESTRO_FAKE_ZODUZ_EXE names the fake agent service executable"
#endif

namespace kestro::zoduz::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using kestro::testing::ScopedEnv;
using kestro::testing::unused_port;
using kestro::testing::read_bytes;
using kestro::testing::write_bytes;

inline const fs::path fake_service_exe{KESTRO_FAKE_ZODUZ_EXE};

// Runs `task` on the application's run time and waits for its result.
template <class T>
T run(shell::App& app, asio::awaitable<T> task) {
  return asio::co_spawn(app.runtime().io(), std::move(task), asio::use_future).get();
}


// One event as the pages received it.
struct Event {
  std::string name;  // "zoduz-progress" or "zoduz-log"
  std::string text;  // the payload as delivered
  Json payload;

  bool is_progress() const { return name == "zoduz-progress"; }
  bool is_log() const { return name == "zoduz-log"; }
  std::string stage() const { return is_progress() ? payload["stage"].get<std::string>() : ""; }
  std::string level() const { return is_log() ? payload["level"].get<std::string>() : ""; }
  double progress() const { return is_progress() ? payload["progress"].get<double>() : -1; }
  std::string message() const { return payload["message"].get<std::string>(); }
  std::string describe() const {
    return is_progress() ? "P " + stage() + " " + std::to_string(progress()) + " " + message()
                         : "L " + level() + " " + message();
  }
};

// Both events of the start-up, in the order they were sent.
class EventLog {
 public:
  explicit EventLog(shell::App& app) {
    for (const char* name : {"zoduz-progress", "zoduz-log"}) {
      app.events().listen(name, shell::EventTarget::any(), [this, name = std::string(name)](const std::string& text) {
        std::lock_guard lock(mutex_);
        events_.push_back({name, text, Json::parse(text)});
        changed_.notify_all();
      });
    }
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until `done` holds for the events so far. False after a generous
  // guard time, so that a fault fails the test instead of hanging it.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                std::chrono::seconds guard = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return done(events_); });
  }

  bool wait_for_complete() {
    return wait_for([](const std::vector<Event>& events) {
      for (const auto& e : events)
        if (e.is_progress() && e.stage() == "complete") return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A page's deliveries once `done` holds for them; they reach it through its
// window's loop, a little after the emit. Gives up after a generous guard.
inline std::vector<shell::EventDelivery> page_deliveries_when(
    const shell::headless::TestPage& page, const std::function<bool(const std::vector<shell::EventDelivery>&)>& done) {
  std::vector<shell::EventDelivery> deliveries;
  for (int i = 0; i < 6000; ++i) {
    deliveries = page.deliveries();
    if (done(deliveries)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return deliveries;
}

// The events a step's own logic sent: without the relayed output of the
// service's children (their timing is the child's) and without the init
// ticker's ticks (their number is the clock's).
inline std::vector<Event> without_output_and_ticks(const std::vector<Event>& events, double init_running_at = 44) {
  std::vector<Event> kept;
  for (const auto& e : events) {
    if (e.is_log() && e.message().starts_with("[kestro ")) continue;
    if (e.is_progress() && e.stage() == "init" && e.message() == "步骤 2/2: 执行 init 命令..." &&
        std::abs(e.progress() - init_running_at) > 1e-9)
      continue;
    kept.push_back(e);
  }
  return kept;
}

// What a test expects of one event: "P" stage progress message, or "L" level message.
struct Expected {
  char kind;
  std::string stage_or_level;
  double progress;  // ignored for log lines
  std::string message;
};

inline Expected P(std::string stage, double progress, std::string message) {
  return {'P', std::move(stage), progress, std::move(message)};
}
inline Expected L(std::string level, std::string message) { return {'L', std::move(level), 0, std::move(message)}; }

inline bool matches(const Event& e, const Expected& x) {
  if (x.kind == 'P')
    return e.is_progress() && e.stage() == x.stage_or_level && std::abs(e.progress() - x.progress) < 1e-9 &&
           e.message() == x.message;
  return e.is_log() && e.level() == x.stage_or_level && e.message() == x.message;
}

inline std::string describe(const Expected& x) {
  return x.kind == 'P' ? "P " + x.stage_or_level + " " + std::to_string(x.progress) + " " + x.message
                       : "L " + x.stage_or_level + " " + x.message;
}

// Compares `events` from `from` on with `expected`, one by one; returns the
// index after the last compared event.
inline std::size_t expect_sequence(const std::vector<Event>& events, const std::vector<Expected>& expected,
                                   const std::string& context, std::size_t from = 0) {
  std::size_t i = from;
  for (const auto& x : expected) {
    if (i >= events.size()) {
      ADD_FAILURE() << context << ": missing " << describe(x);
      return i;
    }
    EXPECT_TRUE(matches(events[i], x)) << context << ": event " << i << " is " << events[i].describe()
                                       << ", expected " << describe(x);
    ++i;
  }
  return i;
}


// A small kestro.exe that runs the fake service under its own name, so that
// archives stay small and the fake records the path it was started as.
inline std::string service_launcher_script() {
  return "#!/bin/bash\nexec -a \"$0\" '" + fake_service_exe.string() + "' \"$@\"\n";
}

inline std::string service_archive() { return kestro::testing::zip_bytes({{"kestro.exe", service_launcher_script()}}); }


// kestro.exe of version 1.0.6 (the version of this build) in place, runnable.
inline fs::path provision_service(const fs::path& local_data) {
  const fs::path exe = local_data / "kestro-1.0.6" / "kestro.exe";
  write_bytes(exe, service_launcher_script());
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return exe;
}

inline void write_marker(const fs::path& profile) { write_bytes(profile / ".kestro" / "config.json", "{}"); }

// The runs the fake service recorded, one JSON object per run.
inline std::vector<nlohmann::json> recorded_runs(const fs::path& record) {
  std::vector<nlohmann::json> runs;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) runs.push_back(nlohmann::json::parse(line));
  return runs;
}



// Settings with the given port and short pauses; addresses of the fakes.
inline ZoduzSettings fast_settings(std::uint16_t port, std::string download_base = "http://127.0.0.1:1") {
  ZoduzSettings s = ZoduzSettings::defaults();
  s.port = port;
  s.download_base = std::move(download_base);
  s.download_redirects = net::RedirectPolicy::follow;
  s.download_connect_timeout = std::chrono::seconds(5);
  s.download_low_speed_time = std::chrono::seconds(2);
  s.init_tick_interval = std::chrono::milliseconds(20);
  s.env_set_timeout = std::chrono::seconds(20);
  s.kill_pause = std::chrono::milliseconds(20);
  // A probe of a service that answers ends when it answers; the limit is
  // only a margin. Cases about a silent service set a short one themselves.
  s.probe_timeout = std::chrono::seconds(10);
  // The wait for a service that answers ends when it does: the count is a
  // margin of a minute, as the application's own, for a sanitized service
  // starting on a loaded machine. Cases that count attempts set their own.
  s.health_attempts = 600;
  s.health_pause = std::chrono::milliseconds(100);
  s.complete_pause = std::chrono::milliseconds(10);
  return s;
}

// One test's world: an application on temporary folders, a profile folder
// named by USERPROFILE, the fake's record file, and a free service port.
// A service left listening on the port is ended when it goes.
class World {
 public:
  World() : World(std::make_unique<kestro::testing::TempFolder>()) {}

  kestro::testing::HeadlessApp& app_holder() { return *app_; }
  shell::App& app() { return app_->app(); }
  EventLog& log() { return *log_; }
  const fs::path& root() const { return folder_->path(); }
  fs::path local_data() const { return folder_->path() / "local"; }
  fs::path profile() const { return folder_->path() / "profile"; }
  fs::path record() const { return folder_->path() / "record.jsonl"; }
  std::uint16_t port() const { return port_; }

  // A second application on the same folders, as at the next start.
  void restart_app() {
    app_.reset();  // before its listener's log goes
    log_.reset();
    app_ = std::make_unique<kestro::testing::HeadlessApp>(kestro::testing::temp_paths(folder_->path()));
    app_->start();
    log_ = std::make_unique<EventLog>(app_->app());
  }

  // Whatever still listens on the test's port is a service the test started
  // (a child of ours, which the default clean-up would spare).
  ~World() { (void)core::kill_port_listeners(port_, core::Spare::own_process); }

 private:
  explicit World(std::unique_ptr<kestro::testing::TempFolder> folder)
      : folder_(std::move(folder)),
        profile_env_("USERPROFILE", (folder_->path() / "profile").string()),
        record_env_("FAKE_ZODUZ_RECORD", (folder_->path() / "record.jsonl").string()),
        port_(unused_port()) {
    fs::create_directories(profile());
    app_ = std::make_unique<kestro::testing::HeadlessApp>(kestro::testing::temp_paths(folder_->path()));
    app_->start();
    log_ = std::make_unique<EventLog>(app_->app());
  }

  std::unique_ptr<kestro::testing::TempFolder> folder_;
  ScopedEnv profile_env_;
  ScopedEnv record_env_;
  std::uint16_t port_;
  // The application goes before the log its listeners write to.
  std::unique_ptr<EventLog> log_;
  std::unique_ptr<kestro::testing::HeadlessApp> app_;
};

}  // namespace kestro::zoduz::testing
