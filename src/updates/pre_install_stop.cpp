/*
 * Runs two stopping steps one after the other, the listeners on the gateway port and then the node
 * processes, and gives the ended processes a pause before it returns. Both steps block, so the
 * coroutine hands them to the blocking pool and collects their error texts instead of leaving at
 * the first one. The number of stopped processes goes to the log and has no part in the outcome.
 */
#include "updates/pre_install_stop.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "core/port_utils.hpp"
#include "core/system_tools.hpp"
#include "platform/powershell_tool.hpp"
#include "updates/updates_settings.hpp"
#include "util/utf8.hpp"

namespace kestro::updates {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines of nothing but white space are left out: "12\r\n\r\n34" gives 2, as the middle line holds
// just a carriage return. A last line without a newline still counts.
std::uint64_t count_output_lines(std::string_view out) {
  std::uint64_t n = 0;
  while (!out.empty()) {
    auto nl = out.find('\n');
    if (!trim(out.substr(0, nl)).empty()) ++n;
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
  }
  return n;
}

}  // namespace

std::vector<std::string> cleanup_arguments(std::string script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::move(script)};
}

std::expected<std::uint64_t, std::string> cleanup_node_processes(shell::App& app) {
  const auto& resource = app.paths().resource;
  // Without this test the target would become the relative path node-windows/node.exe, which no
  // longer points into the application's folder.
  if (resource.empty()) return std::unexpected(std::string("resolve resource dir failed: no resource folder is known"));
  const std::string target = util::lossy_utf8((resource / "node-windows" / "node.exe").native());
  auto ran = core::system_tools(app).run("powershell", cleanup_arguments(platform::gateway_cleanup_script(target)));
  if (!ran) return std::unexpected("run powershell cleanup failed: " + ran.error());
  if (ran->exit_code != 0)
    return std::unexpected("powershell cleanup failed: " + std::string(trim(util::lossy_utf8(ran->err))));
  return count_output_lines(util::lossy_utf8(ran->out));
}

asio::awaitable<std::expected<void, std::string>> stop_dezavavi_before_install(shell::App& app) {
  const UpdatesSettings settings = updates_settings(app);
  spdlog::info("[update] preflight: stopping DezaVavi processes before install");
  std::vector<std::string> errors;

  // The tools are waited for without a limit, so they wait on the blocking pool.
  auto port = co_await app.runtime().run_blocking(
      [&] { return core::kill_port_listeners(core::system_tools(app), settings.gateway_port, core::Spare::own_process); });
  if (!port) {
    spdlog::warn("[update] kill port {} process failed: {}", settings.gateway_port, port.error());
    errors.push_back("kill port " + std::to_string(settings.gateway_port) + " failed: " + port.error());
  }

  // Runs even when the port step failed. The lambda may capture by reference because the coroutine
  // waits for it, which keeps `app` alive in the frame.
  auto cleaned = co_await app.runtime().run_blocking([&] { return cleanup_node_processes(app); });
  if (cleaned) {
    spdlog::info("[update] windows cleanup killed {} residual DezaVavi process(es)", *cleaned);
  } else {
    spdlog::warn("[update] windows cleanup failed: {}", cleaned.error());
    errors.push_back(cleaned.error());
  }

  // The only time the ended processes get to go away.
  asio::steady_timer pause(co_await asio::this_coro::executor, settings.stop_pause);
  // Waited for after failures too, since one step may have ended processes while the other failed.
  co_await pause.async_wait(asio::use_awaitable);

  if (errors.empty()) co_return std::expected<void, std::string>{};
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : " | ") + e;
  co_return std::unexpected(joined);
}

}  // namespace kestro::updates
