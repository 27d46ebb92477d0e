// Runs one of the system tools as this system offers them and writes what it
// printed, for the tests that need the tools' view of another account.
//
//   kestro_tool_probe <program> [arguments...]
//
// Exits with the tool's exit code; 125 when the tool cannot be started.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows_tools.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::vector<std::string> args(argv + 2, argv + argc);
  auto out = kestro::platform::LinuxToolRunner().run(argv[1], args);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().c_str());
    return 125;
  }
  std::fwrite(out->out.data(), 1, out->out.size(), stdout);
  std::fwrite(out->err.data(), 1, out->err.size(), stderr);
  return out->exit_code;
}
