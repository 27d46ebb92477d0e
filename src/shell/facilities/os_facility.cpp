/*
 * Collects facts about the machine into one struct and serves each of them to pages as a constant.
 * The collection runs when the facility is registered without explicit facts, and the handlers
 * then answer from their own copies. A later change to the environment or to the release file
 * therefore does not show.
 */
#include "shell/facilities/os_facility.hpp"

#include <sys/utsname.h>

#include <cstdlib>

#include "shell/facilities/facility_kit.hpp"
#include "util/file_io.hpp"

namespace kestro::shell::facilities {
namespace {

// VERSION_ID of /etc/os-release ("12"), the distribution's own version.
std::optional<std::string> os_release_version() {
  auto text = util::read_file("/etc/os-release");
  if (!text) text = util::read_file("/usr/lib/os-release");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // A last line without a newline gives npos, which makes `line` the whole remainder and ends
    // the loop.
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("VERSION_ID=")) continue;
    line.remove_prefix(11);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
      line = line.substr(1, line.size() - 2);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

std::string arch_name(std::string machine) {
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  if (machine == "arm64") return "aarch64";
  if (machine.starts_with("armv")) return "arm";
  return machine;
}

}  // namespace

std::optional<std::string> locale_tag(std::string_view posix) {
  // The cut comes before the comparison, so "C.UTF-8" also counts as "C" and yields nothing.
  posix = posix.substr(0, posix.find_first_of(".@"));
  if (posix.empty() || posix == "C" || posix == "POSIX") return std::nullopt;
  std::string tag(posix);
  for (auto& c : tag)
    if (c == '_') c = '-';
  return tag;
}

OsFacts OsFacts::of_this_machine() {
  OsFacts f;
  f.platform = "linux";
  f.os_type = "linux";
  f.family = "unix";
  f.exe_extension = "";
  struct utsname u {};
  if (::uname(&u) == 0) {
    f.arch = arch_name(u.machine);
    f.version = u.release;
  }
  // The kernel release set above remains only when the distribution states no version.
  if (auto v = os_release_version()) f.version = *v;
  // The locale the user chose for messages, by the usual precedence.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // The first variable that is set and not empty decides, even if it yields no tag: LC_ALL=C
    // with LANG=de_DE.UTF-8 leaves the locale unset.
    if (v && *v) {
      f.locale = locale_tag(v);
      break;
    }
  }
  return f;
}

void register_os_facility(App& app, OsFacts facts) {
  auto answer_with = [&app](std::string_view command, Json value) {
    add_sync(app, "os", command, [value = std::move(value)](FacilityCall&) -> Result { return value; });
  };
  answer_with("platform", facts.platform);
  answer_with("os_type", facts.os_type);
  answer_with("family", facts.family);
  answer_with("arch", facts.arch);
  answer_with("version", facts.version);
  answer_with("locale", facts.locale ? Json(*facts.locale) : Json(nullptr));
  answer_with("exe_extension", facts.exe_extension);
}

}  // namespace kestro::shell::facilities
