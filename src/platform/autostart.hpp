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

// The path the entry starts: `exe`, or releases/current/<name> when `exe`
// runs from the release that link points to, so the entry follows updates.
std::filesystem::path autostart_executable(const std::filesystem::path& exe);

class XdgAutostart final : public Autostart {
 public:
  // `entry`: the .desktop file; `exec`: our executable; `args`: its launch arguments.
  XdgAutostart(std::filesystem::path entry, std::filesystem::path exec, std::vector<std::string> args,
               std::string name);
  // The entry for this application in the user's autostart folder.
  static XdgAutostart for_application(const std::string& identifier, const std::string& name,
                                      std::vector<std::string> args);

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
