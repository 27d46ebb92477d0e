// Path scopes: which files a granted call may reach. Scope values are
// {"path": glob} objects (a bare text is taken the same way); a glob starts
// with a base variable ("$HOME/**") or is absolute ("/tmp/**"). "*" and "?"
// stay within one path segment, "**" spans any number of segments. Paths are
// canonicalised (symlinks and ".." resolved by the system) before they are
// matched, and the globs' fixed leading folders are canonicalised the same
// way, so neither a symlink nor ".." walks out of a folder a glob admits.
// A path that a deny value matches is refused whatever the allow values say.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/facilities/user_folders.hpp"
#include "shell/facility.hpp"

namespace kestro::shell::facilities {

struct CanonicalPath {
  std::filesystem::path path;  // what the system resolves the path to
  // The system's errno when the path could not be resolved to the end (it
  // does not exist, a component is no folder, ...); `path` is then the
  // resolved part with the rest applied by name.
  int error = 0;
  bool resolved() const { return error == 0; }
};

// Relative paths count from the working folder.
CanonicalPath canonicalise(const std::filesystem::path& given);

class PathGlob {
 public:
  // Nothing for an unknown variable or a relative glob: such a value admits nothing.
  static std::optional<PathGlob> compile(std::string_view glob, const UserFolders& folders);
  bool matches(const std::filesystem::path& canonical) const;

 private:
  struct Segment {
    enum class Kind { literal, pattern, any_depth } kind;
    std::string text;
  };
  std::vector<Segment> segments_;
};

class PathScope {
 public:
  // The "path" values of the call's command scopes and of its facility's global scope.
  static PathScope of(const GrantedScopes& scopes, const UserFolders& folders);
  bool admits(const std::filesystem::path& canonical) const;

 private:
  std::vector<PathGlob> allow_, deny_;
};

// The text of one scope value's `member` ("path", "url"): {"member": text}, or
// a bare text. Nothing for any other value.
std::optional<std::string> scope_text(const Json& value, std::string_view member);

}  // namespace kestro::shell::facilities
