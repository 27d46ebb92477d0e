// The system tools an application instance uses: the real ones, unless a
// test registered its own runner as managed state.
#pragma once

#include "platform/windows_tools.hpp"
#include "shell/app.hpp"

namespace kestro::core {

inline platform::ToolRunner& system_tools(shell::App& app) {
  if (auto custom = app.state<platform::ToolRunner>()) return *custom;
  static platform::LinuxToolRunner real;
  return real;
}

}  // namespace kestro::core
