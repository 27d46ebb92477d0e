// The folders the shell resolves for the application, named after its
// identifier. On Linux they follow the XDG base-directory rules.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestro::shell {

struct Paths {
  std::filesystem::path home;            // the user's home folder
  std::filesystem::path app_data;        // store.json lives here
  std::filesystem::path app_local_data;  // agent service versions and archives
  std::filesystem::path app_config;      // the store key file when no keyring answers
  std::filesystem::path app_log;         // the log file
  std::filesystem::path resource;        // the gateway's template configuration
  std::filesystem::path temp;
  std::filesystem::path runtime;  // per-user runtime folder (single-instance socket)

  // Resolves every folder from the environment, each in its normal form
  // (no "." or ".." parts, no trailing separator); fails with a text when the
  // home folder cannot be found. `runtime_base`: the runtime folder chosen
  // for this start (platform::choose_runtime_folder); empty, XDG_RUNTIME_DIR's.
  static std::expected<Paths, std::string> from_environment(const std::string& identifier,
                                                            const std::filesystem::path& runtime_base = {});
};

// `path` without "." and ".." parts or a trailing separator.
std::filesystem::path normal_path(const std::filesystem::path& path);

// Where the file open as `fd` lies now, as the system names it: what a path
// that was judged before the open is checked against after it.
std::optional<std::string> opened_path(int fd);

}  // namespace kestro::shell
