// An exit status as the start-up's messages quote it: "Some(1)" for an exit
// code, "None" for a child that a signal ended; and the end of the agent
// service as the start view shows it.
#pragma once

#include <string>

#include "platform/process.hpp"

namespace kestro::zoduz {

inline std::string exit_code_text(const platform::ExitStatus& status) {
  if (!status.code) return "None";
  return "Some(" + std::to_string(static_cast<std::int32_t>(*status.code)) + ")";
}

// "Kestro 服务已退出 (退出码 1)", or "(信号 9)" for a service that a signal ended.
inline std::string service_exit_text(const platform::ExitStatus& status) {
  if (status.code) return "Kestro 服务已退出 (退出码 " + std::to_string(*status.code) + ")";
  return "Kestro 服务已退出 (信号 " + std::to_string(status.signal) + ")";
}

}  // namespace kestro::zoduz
