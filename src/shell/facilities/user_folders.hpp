// The base folders that scope globs name ($HOME, $TEMP, $DOCUMENT, $DOWNLOAD,
// $DESKTOP, $PICTURE, $APPLOCALDATA), resolved for this user. The document,
// download, desktop and picture folders come from the XDG user-dirs file
// ("user-dirs.dirs" in the config folder) when it names them, else they are
// the usual folders below the home folder. An entry at the home folder or
// above it, a hidden folder below the home folder, or a folder in or above
// /proc, /sys, /dev or the sessions' runtime folders /run/user (by name or
// where it really lies) is passed over like a missing one; a usual folder
// that lies there leaves its variable unknown.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/paths.hpp"

namespace kestro::shell::facilities {

struct UserFolders {
  std::map<std::string, std::filesystem::path, std::less<>> by_variable;  // "HOME" -> /home/u

  std::optional<std::filesystem::path> find(std::string_view variable) const;

  // `config_home`: the folder that holds "user-dirs.dirs".
  static UserFolders resolve(const Paths& paths, const std::filesystem::path& config_home);
  // XDG_CONFIG_HOME when it is absolute, else ".config" below the application's home folder.
  static UserFolders resolve(const Paths& paths);
};

// The folders a "user-dirs.dirs" text names, by its XDG_*_DIR variable name
// ("XDG_DOCUMENTS_DIR" -> path). Only "$HOME/..." and absolute values count.
std::map<std::string, std::filesystem::path> parse_user_dirs(std::string_view text, const std::filesystem::path& home);

}  // namespace kestro::shell::facilities
