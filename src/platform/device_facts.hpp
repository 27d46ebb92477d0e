// The machine properties the device id is made of.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestro::platform {

struct DeviceFacts {
  std::string machine_id;  // the system's installation id
  std::string core_count;
  std::string cpu_model;
  std::string os_name;
};

// Reads the facts. When the system keeps no installation id, one is made up
// once and kept (0600) in `fallback_id_file`, so the id stays the same. Fails
// with a text when the system's id or that file is there but cannot be read,
// or when that file cannot be made.
std::expected<DeviceFacts, std::string> read_device_facts(const std::filesystem::path& fallback_id_file);

// The system's installation id: the first of `files` that holds one. Empty
// only where none of them is there (or holds an id); fails with a text when
// one is there but cannot be read now.
std::expected<std::string, std::string> system_machine_id(const std::vector<std::filesystem::path>& files);

// The id kept in `file`; a new one is made and kept only where the file does
// not exist (or holds no id).
std::expected<std::string, std::string> kept_machine_id(const std::filesystem::path& file);

// HMAC-MD5 over the facts in their order, as 32 lower-case hex digits.
std::string device_id_from(const DeviceFacts& facts, std::string_view key);

}  // namespace kestro::platform
