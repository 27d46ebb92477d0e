/*
 * Keeps a desktop entry file whose presence alone is the on/off state: enabling writes it whole,
 * disabling removes it, and the query asks only whether it exists. for_application works out the
 * file's path and the program to start, from the running process. The text is built from those
 * fields at each enable, so enabling again replaces an older entry with the current program and
 * arguments.
 */
#include "platform/autostart.hpp"

#include <unistd.h>

#include <system_error>

#include "platform/user_dirs.hpp"
#include "util/file_io.hpp"

namespace kestro::platform {
namespace fs = std::filesystem;

std::string desktop_exec_argument(const std::string& arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string exec;
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  if (quote) exec += '"';
  for (char c : arg) {
    if (c == '%') {
      // A lone % would start a field code such as %f, so it is doubled whether the argument is
      // quoted or not.
      exec += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
  }
  if (quote) exec += '"';
  // The value is also a string of the entry file, whose own escape is '\'.
  std::string value;
  // For example, a$b is "a\$b" after the first pass, quotes included, and "a\\$b" after this one.
  for (char c : exec) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else value += c;
  }
  return value;
}

XdgAutostart::XdgAutostart(fs::path entry, fs::path exec, std::vector<std::string> args, std::string name)
    : entry_(std::move(entry)), exec_(std::move(exec)), args_(std::move(args)), name_(std::move(name)) {}

fs::path autostart_executable(const fs::path& exe, const fs::path& release_root) {
  static constexpr std::string_view removed = " (deleted)";
  std::string name = exe.string();
  if (name.ends_with(removed)) name.resize(name.size() - removed.size());
  const fs::path program(name);
  if (release_root.empty()) return program;
  // The system names the program by its real path; the root may be spelled
  // through a link.
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(release_root, ec);
  // Two levels up: /opt/app/r1/prog gives /opt/app, and if that is the root the entry starts
  // /opt/app/current/prog. A program lying deeper or elsewhere keeps its own path.
  const fs::path folders = program.parent_path().parent_path();
  if ((!ec && folders == root) || folders == release_root.lexically_normal())
    return release_root / "current" / program.filename();
  return program;
}

XdgAutostart XdgAutostart::for_application(const std::string& identifier, const std::string& name,
                                           std::vector<std::string> args, const fs::path& release_root) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminator, so its count sets the length; if it fails, the bare name stands
  // in for the path.
  fs::path exe = n > 0 ? fs::path(std::string(buf, static_cast<size_t>(n))) : fs::path(name);
  return XdgAutostart(xdg_config_home() / "autostart" / (identifier + ".desktop"), autostart_executable(exe, release_root),
                      std::move(args), name);
}

std::string XdgAutostart::desktop_entry_text() const {
  std::string exec = desktop_exec_argument(exec_.string());
  for (const auto& a : args_) exec += " " + desktop_exec_argument(a);
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name_ + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  std::error_code ec;
  bool exists = fs::exists(entry_, ec);
  if (ec) return std::unexpected(ec.message());
  return exists;
}

std::expected<void, std::string> XdgAutostart::enable() {
  std::error_code ec;
  util::make_private_folders(entry_.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return util::write_file_atomic(entry_, desktop_entry_text());
}

std::expected<void, std::string> XdgAutostart::disable() {
  std::error_code ec;
  // Removing an entry that is not there is no error, so disabling twice succeeds.
  fs::remove(entry_, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace kestro::platform
