// The Windows system tools that the application's logic drives by their
// command lines and whose output it parses (netstat, taskkill, tasklist,
// PowerShell).
// That logic stays as it is and talks to a ToolRunner; on this system the
// runner answers in the tools' own output format from what /proc shows, so
// the same parsing runs on real data.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::platform {

struct ToolOutput {
  int exit_code = 0;
  std::string out;  // standard output, as the tool writes it (CRLF line ends)
  std::string err;  // standard error
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs `program` with `args` to its end. Fails with the system's text only
  // when the tool cannot be started; a tool that runs and reports a failure
  // answers its output with a non-zero exit code.
  virtual std::expected<ToolOutput, std::string> run(std::string_view program,
                                                     const std::vector<std::string>& args) = 0;
};

// What this system offers in place of the tools (names compared without
// regard to case, ".exe" optional):
//   netstat -ano [-p TCP|TCPv6]     TCP sockets of IPv4 and IPv6, one row per holding process
//                                   (PID 0 for a holder we may not see)
//   taskkill [/F] /PID id [/PID id ...]   SIGKILL with /F, else SIGTERM
//   tasklist /FI "IMAGENAME eq name" /FO CSV [/NH]   (also "PID eq n", "USERNAME eq name")
//   powershell ... -Command script   only the gateway clean-up script (powershell_tool.hpp)
// Any other program cannot be started ("No such file or directory (os error 2)").
// Stateless; may be used from several threads at once.
class LinuxToolRunner final : public ToolRunner {
 public:
  std::expected<ToolOutput, std::string> run(std::string_view program, const std::vector<std::string>& args) override;
};

}  // namespace kestro::platform
