// An exit status as the start-up's messages quote it: "Some(1)" for an exit
// code, "None" for a child that a signal ended.
#pragma once

#include <string>

#include "platform/process.hpp"

namespace kestro::zoduz {

inline std::string exit_code_text(const platform::ExitStatus& status) {
  if (!status.code) return "None";
  return "Some(" + std::to_string(static_cast<std::int32_t>(*status.code)) + ")";
}

}  // namespace kestro::zoduz
