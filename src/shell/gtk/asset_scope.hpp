// The local-file protocol's scope: which files of the computer a page may
// load through "asset://localhost/<percent-encoded absolute path>". Entries
// are path globs ("**" spans any number of levels, "*" and "?" stay within
// one); folder variables ("$HOME", "$TEMP", ...) are expanded once, up front.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::shell::gtk {

// The folders the scope variables stand for; an unknown folder drops the
// entries that name it (they would match nothing sensible).
struct ScopeFolders {
  std::optional<std::filesystem::path> temp, home, document, download, desktop, picture;
};

// The system's folders: the temporary and home folders, and the XDG user
// folders as the user's configuration names them.
ScopeFolders scope_folders_from_environment();

// Replaces the variables of each glob; a variable's folder is escaped, so a
// folder name holding "*" or "[" stays literal.
std::vector<std::string> expand_scope_globs(const std::vector<std::string>& globs, const ScopeFolders& folders);

// Whole-path glob match: segments compared one by one, "**" as a whole
// segment matches zero or more segments.
bool glob_match(std::string_view glob, std::string_view path);

// Decodes percent escapes; nothing for a malformed escape or an encoded NUL
// (a NUL would silently cut the path short in every system call).
std::optional<std::string> percent_decode(std::string_view text);

struct AssetRefusal {
  int status;  // 403 outside the scope or not a regular file, 404 missing
  std::string message;
};

class AssetScope {
 public:
  // `globs` already expanded. Each glob's literal leading folders are also
  // canonicalised, so a scope under a symlinked folder still matches the
  // real paths that requests resolve to.
  explicit AssetScope(std::vector<std::string> globs);

  bool allows(const std::filesystem::path& path) const;

  // From the request path ("/%2Fhome%2Fu%2Fa.png" or "/home/u/a.png") to the
  // canonical path of a regular file inside the scope. The path is checked
  // before it is resolved (so nothing outside the scope is probed) and again
  // after (so a symlink cannot lead out).
  std::expected<std::filesystem::path, AssetRefusal> resolve(std::string_view request_path) const;

  const std::vector<std::string>& globs() const { return globs_; }

 private:
  std::vector<std::string> globs_;
};

}  // namespace kestro::shell::gtk
