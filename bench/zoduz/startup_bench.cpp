// Cold start-up on a fresh machine, until the `zoduz-progress` event with
// stage "complete": start_zoduz on a headless application (download from
// the fake download server, unpack, init, env set, launch, health wait)
// against the bare cost of the same steps done by hand with curl, bsdtar,
// the fake service's own command lines and a plain GET / poll.
//
//   kestro_zoduz_bench_startup <work folder> [rounds]
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "bare_startup.hpp"
#include "bench_timing.hpp"
#include "complete_event.hpp"
#include "compressed_zip_writer.hpp"
#include "core/port_utils.hpp"
#include "fakes/fake_download_server.hpp"
#include "figure_table.hpp"
#include "headless_run.hpp"
#include "reference_tools.hpp"
#include "support/headless_app.hpp"
#include "support/test_env.hpp"
#include "util/zip_reader.hpp"
#include "zoduz/service_files.hpp"
#include "zoduz/startup.hpp"
#include "zoduz/zoduz_settings.hpp"

#ifndef KESTRO_FAKE_ZODUZ_EXE
#error "KESTRO_FAKE_ZODUZ_EXE names the fake agent service executable"
#endif

namespace {

namespace fs = std::filesystem;
using namespace kestro;
using bench::Contender;
using bench::Seconds;

constexpr const char* version = "1.0.6";  // what this build's version maps to
constexpr std::uint16_t application_port = 18925;

// Both sides wait this long between two health probes. It is pure waiting,
// so it is short, and the same on both sides so neither gains by it.
constexpr std::chrono::milliseconds probe_pause{10};
// A guard against a hang; no figure depends on it.
constexpr std::chrono::seconds guard{60};

// The start-up's pauses that are pure waiting and that the bare steps do not
// have either; every other setting is the application's own.
zoduz::ZoduzSettings measured_settings(std::uint16_t port, const std::string& download_base) {
  zoduz::ZoduzSettings s = zoduz::ZoduzSettings::defaults();
  s.port = port;
  s.download_base = download_base;
  s.health_pause = probe_pause;
  s.complete_pause = std::chrono::milliseconds(0);
  return s;
}

std::uint16_t free_port() {
  for (;;)
    if (const std::uint16_t port = testing::unused_port(); port != application_port) return port;
}

// The fake service as the real archive would carry it: the executable
// itself, deflated, with its permission bits.
std::string service_archive(const fs::path& work) {
  std::ifstream in(KESTRO_FAKE_ZODUZ_EXE, std::ios::binary);
  std::ostringstream executable;
  executable << in.rdbuf();
  const fs::path archive = work / "service.zip";
  auto written = bench::write_compressed_zip(archive, {{"kestro.exe", executable.str(), 0755}}, util::zip_method_deflate);
  if (!written) return {};
  std::ifstream packed(archive, std::ios::binary);
  std::ostringstream bytes;
  bytes << packed.rdbuf();
  fs::remove(archive);
  return bytes.str();
}

// A fresh machine: empty application folders and a user profile without the
// service's initialisation marker.
void fresh_machine(const fs::path& root) {
  bench::fresh_folder(root);
  const fs::path profile = root / "profile";
  fs::create_directories(profile);
  ::setenv("USERPROFILE", profile.c_str(), 1);
}

Seconds ours(const fs::path& root, const std::string& download_base, Contender& row) {
  fresh_machine(root);
  const std::uint16_t port = free_port();
  const zoduz::ZoduzSettings settings = measured_settings(port, download_base);
  Seconds took{};
  {
    testing::HeadlessApp app(testing::temp_paths(root));
    app.start();
    bench::CompleteEvent complete(app.app());
    std::expected<void, std::string> started;
    std::optional<std::string> closing;
    took = bench::time_once([&] {
      started = bench::run_on(app.app(), zoduz::start_zoduz(app.app(), settings));
      if (started) closing = complete.wait(guard);
    });
    if (!started) row.failure = started.error();
    else if (!closing) row.failure = "no \"complete\" event within the guard time";
    else if (*closing != "Kestro 服务启动成功") row.failure = "the health wait gave up: " + *closing;
    (void)core::kill_port_listeners(port);
  }
  return took;
}

Seconds reference(const fs::path& root, const std::string& url, Contender& row) {
  fresh_machine(root);
  const std::uint16_t port = free_port();
  std::optional<platform::Child> service;
  const bench::BareStartup plan{.local_data = root / "local",
                                .archive_url = url,
                                .version = version,
                                .port = port,
                                .probe_pause = probe_pause,
                                .guard = guard};
  fs::create_directories(plan.local_data);
  std::expected<void, std::string> done;
  const Seconds took = bench::time_once([&] { done = bench::run_bare_startup(plan, service); });
  if (!done) row.failure = done.error();
  if (service) {
    (void)service->kill();
    (void)service->wait();
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work folder> [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  for (const char* tool : {"curl", "bsdtar"})
    if (!bench::tool_available(tool)) {
      std::fprintf(stderr, "%s is missing (Debian packages curl, libarchive-tools)\n", tool);
      return 2;
    }
  ::unsetenv("FAKE_ZODUZ_RECORD");
  // The start-up's log lines are still formatted, as in the application,
  // but go nowhere instead of between the table's lines.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
  platform::ignore_sigpipe();

  const std::string archive = service_archive(work);
  if (archive.empty()) {
    std::fprintf(stderr, "the service archive could not be made from %s\n", KESTRO_FAKE_ZODUZ_EXE);
    return 1;
  }
  fakes::FakeDownloadServer server({{fakes::service_archive_route(version), fakes::FakeFile{200, archive}}});
  const std::string url = zoduz::archive_download_url(server.base_url(), version);

  std::vector<Contender> rows{{"start_zoduz, fresh machine"},
                              {"curl + bsdtar + init + env set x4 + app + GET / poll"}};
  for (int round = 0; round <= rounds; ++round) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Contender& row = rows[i];
      if (!row.failure.empty()) continue;
      bench::settle_disk();
      const fs::path root = work / ("machine-" + std::to_string(round) + "-" + std::to_string(i));
      const Seconds took = i == 0 ? ours(root, server.base_url(), row) : reference(root, url, row);
      std::error_code ignored;
      fs::remove_all(root, ignored);
      if (round > 0 && row.failure.empty()) row.add(took);
    }
  }

  bench::print_table("cold start-up to \"complete\" on a fresh machine, service archive " +
                         std::to_string(archive.size() / 1000) + " kB, health probes " +
                         std::to_string(probe_pause.count()) + " ms apart on both sides, " + std::to_string(rounds) +
                         " rounds after a warm-up",
                     rows, 1, std::nullopt);
  return 0;
}
