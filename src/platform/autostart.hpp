// Start with the system: on this desktop an XDG autostart entry in
// $XDG_CONFIG_HOME/autostart/ that runs our executable with its launch
// arguments when the user signs in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestro::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// The path the entry starts, given this process's program as the system
// names it: a program in a release folder below `release_root` names
// <release_root>/current/<name>, the one the launcher starts, so the entry
// follows updates and never names a folder the sweep may remove; any other
// names itself (never with the " (deleted)" the system adds to the name of
// a removed program).
std::filesystem::path autostart_executable(const std::filesystem::path& exe, const std::filesystem::path& release_root);

class XdgAutostart final : public Autostart {
 public:
  // `entry`: the .desktop file; `exec`: our executable; `args`: its launch arguments.
  XdgAutostart(std::filesystem::path entry, std::filesystem::path exec, std::vector<std::string> args,
               std::string name);
  // The entry for this application in the user's autostart folder, for the
  // installed releases below `release_root`.
  static XdgAutostart for_application(const std::string& identifier, const std::string& name,
                                      std::vector<std::string> args, const std::filesystem::path& release_root);

  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

  const std::filesystem::path& entry() const { return entry_; }
  std::string desktop_entry_text() const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path exec_;
  std::vector<std::string> args_;
  std::string name_;
};

// One argument of an Exec key, quoted by the Desktop Entry rules (reserved
// characters inside double quotes, '"', '`', '$' and '\' escaped, '%' doubled),
// then escaped as a string value (every '\' doubled).
std::string desktop_exec_argument(const std::string& arg);

}  // namespace kestro::platform
