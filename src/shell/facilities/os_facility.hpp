// Facts about the system for the pages ("plugin:os|..."): platform, os_type,
// family, arch, version, locale, exe_extension. They are this machine's own
// facts ("linux", "unix", ...); pages that compare the platform with
// "windows" take their non-Windows branch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace kestro::shell::facilities {

struct OsFacts {
  std::string platform;
  std::string os_type;
  std::string family;
  std::string arch;
  std::string version;
  std::optional<std::string> locale;  // BCP 47 ("en-US"); none for "C" and "POSIX"
  std::string exe_extension;

  static OsFacts of_this_machine();
};

// "de_DE.UTF-8@euro" -> "de-DE"; nothing for "C", "POSIX" and an empty text.
std::optional<std::string> locale_tag(std::string_view posix_locale);

void register_os_facility(App& app, OsFacts facts = OsFacts::of_this_machine());

}  // namespace kestro::shell::facilities
