/*
 * Carries out one known PowerShell script without running PowerShell. run_powershell accepts a
 * small set of options, recognise compares the script with script_lines and extracts its target
 * path, and the matching processes of our own account are then picked from the process list and
 * ended. gateway_cleanup_script builds the same script from the same table, so what it writes is
 * what recognise accepts. Everything else gets the refusal text and exit code 1.
 */
#include "platform/powershell_tool.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "platform/accounts.hpp"
#include "platform/proc_processes.hpp"
#include "platform/task_tools.hpp"
#include "util/ascii_text.hpp"

namespace kestro::platform {
namespace {

// The clean-up script; line 2 assigns $target and is read separately.
constexpr std::string_view target_prefix = "$target = '";
// Used both to build and to recognise the script, so an edit here changes both sides at once. The
// conditions are not interpreted, though: run_powershell repeats them in C++, and a changed filter
// must be changed there too. Entry 1 is a placeholder that is not compared.
constexpr std::array<std::string_view, 28> script_lines = {
    "",
    "",  // $target = '...'
    "$targetLower = $target.ToLowerInvariant()",
    "$targets = @()",
    "",
    "$nodeTargets = Get-CimInstance Win32_Process | Where-Object {",
    "    $_.Name -eq 'node.exe' -and $_.ExecutablePath -and $_.CommandLine -and",
    "    $_.ExecutablePath.ToLowerInvariant() -eq $targetLower -and",
    "    $_.CommandLine -match 'dezavavi\\.mjs'",
    "}",
    "$targets += $nodeTargets",
    "",
    "$wrapperTargets = Get-CimInstance Win32_Process | Where-Object {",
    "    ($_.Name -ieq 'powershell.exe' -or $_.Name -ieq 'pwsh.exe' -or $_.Name -ieq 'cmd.exe') -and",
    "    $_.CommandLine -and",
    "    $_.CommandLine.ToLowerInvariant().Contains($targetLower) -and",
    "    $_.CommandLine -match 'dezavavi\\.mjs'",
    "}",
    "$targets += $wrapperTargets",
    "",
    "$targets = $targets | Sort-Object ProcessId -Unique",
    "foreach ($p in $targets) {",
    "    try {",
    "        Stop-Process -Id $p.ProcessId -Force -ErrorAction Stop",
    "        Write-Output $p.ProcessId",
    "    } catch {",
    "    }",
    "}",
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The unquoted $target of line 2: a single-quoted text where '' stands for '.
std::optional<std::string> target_of(std::string_view line) {
  // The prefix itself ends in a quote, so the bare prefix passes both text tests; the length test
  // demands a separate closing quote and keeps the subtraction below from wrapping.
  if (!line.starts_with(target_prefix) || !line.ends_with('\'') || line.size() < target_prefix.size() + 1)
    return std::nullopt;
  std::string_view quoted = line.substr(target_prefix.size(), line.size() - target_prefix.size() - 1);
  std::string target;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\'') {
      // For 'a''b' the first inner quote is skipped and the second kept, giving a'b. A quote
      // without a partner would end the PowerShell string early, so the line is rejected.
      if (i + 1 == quoted.size() || quoted[i + 1] != '\'') return std::nullopt;
      ++i;
    }
    target += quoted[i];
  }
  return target;
}

std::optional<std::string> recognise(std::string_view script) {
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = script.find('\n');
    lines.push_back(script.substr(0, nl));
    if (nl == std::string_view::npos) break;
    script.remove_prefix(nl + 1);
  }
  // A script whose 28 lines all end in a line feed splits into 29 parts, the last one empty. The
  // final line feed may also be missing.
  if (lines.size() == script_lines.size() + 1 && lines.back().empty()) lines.pop_back();
  if (lines.size() != script_lines.size()) return std::nullopt;
  // The comparison is exact: letter case, blanks and a carriage return before the line feed all
  // count.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (i != 1 && lines[i] != script_lines[i]) return std::nullopt;
  return target_of(lines[1]);
}

// The refusal is a normal result of the tool, not the error side of std::expected.
ToolOutput refused() {
  ToolOutput out;
  out.exit_code = 1;
  out.err = "This command is not available on this system.\r\n";
  return out;
}

}  // namespace

std::expected<ToolOutput, std::string> run_powershell(const std::vector<std::string>& args) {
  std::optional<std::string> script;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = util::ascii_lower(args[i]);
    if (option == "-noprofile" || option == "-noninteractive") continue;
    if (option == "-executionpolicy" && i + 1 < args.size()) {
      // The policy value is skipped unread, whatever it is.
      ++i;
      continue;
    }
    // The script must be the last argument; anything after it leads to a refusal.
    if (option == "-command" && i + 1 == args.size() - 1) {
      script = args[++i];
      continue;
    }
    return refused();
  }
  if (!script) return refused();
  auto target = recognise(*script);
  if (!target) return refused();

  const std::string target_lower = util::ascii_lower(*target);
  // The install folder may be shared: another user's gateway, or one in
  // another network namespace, runs the same node.exe and is not ours to stop.
  const std::string own = own_account();
  std::vector<std::uint32_t> chosen;
  for (const auto& p : list_processes()) {
    if (p.account != own) continue;
    const std::string image = util::ascii_lower(p.image);
    // A process without a command line cannot match either rule, and the optional must be checked
    // before it is read.
    if (!p.command_line) continue;
    const std::string command = util::ascii_lower(*p.command_line);
    if (!contains(command, "dezavavi.mjs")) continue;
    const bool node = image == "node.exe" && p.executable && util::ascii_lower(*p.executable) == target_lower;
    // A wrapper shell runs from its own path, so the target is looked for in its command line,
    // while node.exe must itself be the target.
    const bool wrapper =
        (image == "powershell.exe" || image == "pwsh.exe" || image == "cmd.exe") && contains(command, target_lower);
    if (node || wrapper) chosen.push_back(p.pid);
  }
  // Stands in for the script's Sort-Object -Unique: ids are handled in rising order, each once.
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());

  ToolOutput output;
  // A process that could not be ended is left out of the output without a message, like the
  // script's empty catch block.
  for (std::uint32_t pid : chosen)
    if (end_process(std::to_string(pid), true).exit_code == 0) output.out += std::to_string(pid) + "\r\n";
  return output;
}

// The target must not contain a line feed: it would add a line, and recognise would refuse the
// result.
std::string gateway_cleanup_script(std::string_view target) {
  std::string escaped;
  for (char c : target) escaped += c == '\'' ? std::string("''") : std::string(1, c);
  std::string script;
  for (std::size_t i = 0; i < script_lines.size(); ++i) {
    script += i == 1 ? std::string(target_prefix) + escaped + "'" : std::string(script_lines[i]);
    script += '\n';
  }
  return script;
}

}  // namespace kestro::platform
