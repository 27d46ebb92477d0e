/*
 * Keeps the version in one function-local string that starts as the build's; readers get a
 * reference to it, so a replacement shows through references already handed out.
 */
#include "releases/running_version.hpp"

#include "build_settings.hpp"
#include "util/file_io.hpp"

namespace kestro::releases {
namespace {

std::string& version_slot() {
  static std::string version{build::version};
  return version;
}

}  // namespace

const std::string& running_version() { return version_slot(); }

void set_running_version(std::string version) { version_slot() = std::move(version); }

std::optional<std::string> version_beside(const std::filesystem::path& executable) {
  auto text = util::read_file(executable.string() + version_file_suffix);
  if (!text) return std::nullopt;
  // Without a newline, find gives npos and the whole text counts; "1.2.0\nx" gives "1.2.0".
  std::string line = text->substr(0, text->find('\n'));
  if (line.empty() || line.size() > 64) return std::nullopt;
  return line;
}

}  // namespace kestro::releases
