// The one PowerShell command the application runs: before an update is
// installed, it stops the gateway's node processes started from the
// application's resource folder and the shells that wrap them, printing the
// id of each process it stopped. The script is recognised line by line and
// its selection carried out on /proc; any other command is refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_tools.hpp"

namespace kestro::platform {

// `args`: "-NoProfile", "-NonInteractive", "-ExecutionPolicy" value, "-Command"
// script (option names in any letter case). Selection, among the processes
// of our own account in our network namespace, with letter case ignored in
// names and the script's texts:
//   image "node.exe", executable path equal to the script's $target, command line holding "dezavavi.mjs";
//   image "powershell.exe", "pwsh.exe" or "cmd.exe", command line holding $target and "dezavavi.mjs".
std::expected<ToolOutput, std::string> run_powershell(const std::vector<std::string>& args);

// The clean-up script for the gateway's node.exe at `target`: 28 lines, each
// ended by a line feed, the target single-quoted with its quotes doubled.
std::string gateway_cleanup_script(std::string_view target);

}  // namespace kestro::platform
