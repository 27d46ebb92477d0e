/*
 * Runs the start-up steps strictly in sequence, each needing what the one before left on disk, and
 * returns the first error. The archive is unpacked into the version folder, the executable found
 * there is configured and then spawned, and root_status() is polled until the service answers.
 */
#include "bare_startup.hpp"

#include <sys/stat.h>

#include <array>
#include <thread>
#include <utility>

#include "bare_health_probe.hpp"
#include "reference_tools.hpp"
#include "zoduz/service_files.hpp"

namespace kestro::bench {

namespace fs = std::filesystem;

std::expected<void, std::string> run_bare_startup(const BareStartup& plan, std::optional<platform::Child>& service) {
  const fs::path archive = plan.local_data / zoduz::archive_file_name(plan.version);
  const fs::path folder = plan.local_data / zoduz::version_dir_name(plan.version);
  const std::string exe = (folder / zoduz::executable_name).string();

  if (auto r = run_tool({"curl", "-s", "--noproxy", "*", "-o", archive.string(), plan.archive_url}); !r) return r;
  fs::create_directories(folder);
  if (auto r = run_tool({"bsdtar", "-xf", archive.string(), "-C", folder.string()}); !r) return r;
  ::chmod(exe.c_str(), 0755);
  fs::remove(archive);

  if (auto r = run_tool({exe, "init", "--defaults", "--accept-security"}, std::string("\n\n\n\n\n")); !r) return r;
  static constexpr std::array<std::pair<const char*, const char*>, 4> proxy_settings{
      {{"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""}, {"ALL_PROXY", ""}, {"NO_PROXY", "*"}}};
  for (const auto& [name, value] : proxy_settings)
    if (auto r = run_tool({exe, "env", "set", name, value}); !r) return r;

  platform::SpawnOptions options;
  options.out = platform::Stdio::null;
  options.err = platform::Stdio::null;
  auto spawned = platform::Child::spawn({exe, "app", "--host", "127.0.0.1", "--port", std::to_string(plan.port)},
                                        std::move(options));
  if (!spawned) return std::unexpected(spawned.error());
  // Handed over before the polling starts, so the caller holds the process even when the guard
  // time runs out.
  service = std::move(*spawned);

  const auto give_up = std::chrono::steady_clock::now() + plan.guard;
  // An empty result also differs from 200, so a port that does not listen yet just means another
  // round. The deadline is checked after a failed probe, so at least one probe is made.
  while (root_status(plan.port) != 200) {
    if (std::chrono::steady_clock::now() > give_up) return std::unexpected(std::string("GET / never answered 200"));
    std::this_thread::sleep_for(plan.probe_pause);
  }
  return {};
}

}  // namespace kestro::bench
