#include "platform/device_facts.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <sstream>
#include <system_error>

#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/uuid.hpp"

namespace kestro::platform {
namespace fs = std::filesystem;
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : s.substr(start);
}

}  // namespace

std::expected<std::string, std::string> system_machine_id(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    auto text = util::read_file(file);
    if (!text) {
      // A file that cannot be read now (no descriptor, an I/O error) still
      // holds the system's id: only one that is not there is passed over.
      std::error_code ec;
      if (fs::status(file, ec).type() != fs::file_type::not_found)
        return std::unexpected("cannot read the system's machine id " + file.string() + ": " + text.error());
      continue;
    }
    if (auto id = trimmed(*text); !id.empty()) return id;
  }
  return std::string();
}

std::expected<std::string, std::string> kept_machine_id(const fs::path& file) {
  auto text = util::read_file(file);
  if (text) {
    auto id = trimmed(*text);
    if (!id.empty()) return id;
  } else {
    // Only a file that is not there may be made anew: one that cannot be
    // read now (no descriptor, an I/O error) still holds the id in use.
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::not_found)
      return std::unexpected("cannot read the kept machine id " + file.string() + ": " + text.error());
  }
  std::string id = util::to_hex(util::random_bytes(16));
  std::error_code ec;
  util::make_private_folders(file.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + file.parent_path().string() + ": " + ec.message());
  // An id that is not kept would be another one at the next start.
  if (auto written = util::write_file_atomic(file, id + "\n", util::FileSecrecy::secret); !written)
    return std::unexpected("cannot keep the machine id in " + file.string() + ": " + written.error());
  return id;
}

namespace {

// Read with the one file reader: a stream would open it without close-on-exec.
std::string cpu_model() {
  auto text = util::read_file("/proc/cpuinfo");
  if (!text) return {};
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("model name") || line.starts_with("Hardware") || line.starts_with("cpu model")) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return trimmed(line.substr(colon + 1));
    }
  }
  return {};
}

}  // namespace

std::expected<DeviceFacts, std::string> read_device_facts(const fs::path& fallback_id_file) {
  DeviceFacts f;
  auto system_id = system_machine_id({"/etc/machine-id", "/var/lib/dbus/machine-id"});
  if (!system_id) return std::unexpected(system_id.error());
  f.machine_id = std::move(*system_id);
  if (f.machine_id.empty()) {
    auto kept = kept_machine_id(fallback_id_file);
    if (!kept) return std::unexpected(kept.error());
    f.machine_id = std::move(*kept);
  }
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  f.core_count = std::to_string(cores > 0 ? cores : 1);
  f.cpu_model = cpu_model();
  utsname u{};
  f.os_name = ::uname(&u) == 0 ? u.sysname : "Linux";
  return f;
}

std::string device_id_from(const DeviceFacts& facts, std::string_view key) {
  // Each fact is ended by a NUL so that no two different fact lists hash the same text.
  std::string data;
  for (const auto* part : {&facts.machine_id, &facts.core_count, &facts.cpu_model, &facts.os_name}) {
    data += *part;
    data += '\0';
  }
  return util::to_hex(util::hmac_md5(key, data));
}

}  // namespace kestro::platform
