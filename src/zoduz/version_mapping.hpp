// Which agent service executable serves which application versions: a table
// compiled into the application and read afresh at every look-up.
#pragma once

#include <compare>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "shell/app.hpp"

namespace kestro::zoduz {

// Keys "kestro-<os/arch>-<executable version>", values the application
// versions that executable serves.
inline constexpr std::string_view embedded_version_mapping = R"mapping(
    {
        "version_mapping": {
            "kestro-windows-1.0.1": ["1.0.3", "1.0.4", "1.0.5", "1.0.6", "1.0.7"],
            "kestro-windows-1.0.2": ["1.0.8"],
            "kestro-windows-1.0.3": ["1.0.9"],
            "kestro-windows-1.0.4": ["1.1.0"],
            "kestro-windows-1.0.5": ["1.1.1"],
            "kestro-windows-1.0.6": ["1.1.2"],
            "kestro-macos-aarch64-1.0.1": ["1.0.3", "1.0.4", "1.0.5", "1.0.6", "1.0.7"],
            "kestro-macos-aarch64-1.0.2": ["1.0.8"],
            "kestro-macos-aarch64-1.0.3": ["1.0.9"],
            "kestro-macos-aarch64-1.0.4": ["1.1.0"],
            "kestro-macos-aarch64-1.0.5": ["1.1.1"],
            "kestro-macos-aarch64-1.0.6": ["1.1.2"],
            "kestro-macos-x86_64-1.0.1": ["1.0.3", "1.0.4", "1.0.5", "1.0.6", "1.0.7"],
            "kestro-macos-x86_64-1.0.2": ["1.0.8"],
            "kestro-macos-x86_64-1.0.3": ["1.0.9"],
            "kestro-macos-x86_64-1.0.4": ["1.1.0"],
            "kestro-macos-x86_64-1.0.5": ["1.1.1"],
            "kestro-macos-x86_64-1.0.6": ["1.1.2"]
        }
    }
    )mapping";

// SHA-256 digests of the service archives, by archive file name. A release
// build lists the archives it was tested with; an archive without an entry
// is unpacked unchecked.
const std::map<std::string, std::string>& embedded_archive_sha256();

// Strict reading of the mapping text into its record. Errors name what was
// found: "missing field `version_mapping`", "invalid type: ..., expected a map".
std::expected<core::ZoduzVersionMappingConfig, std::string> read_version_mapping(std::string_view text);

// Orders dotted version texts by their numeric pieces: 1.10 > 1.9, 1.0 ==
// 1.0.0. A piece that is no unsigned 32-bit number (empty, signed, a letter,
// too large) is dropped and holds no place.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Reads `text` and sends its DEBUG line. Fails with "解析版本映射配置失败: " and
// the reader's text.
std::expected<core::ZoduzVersionMappingConfig, std::string> load_version_mapping(shell::App& app,
                                                                                  std::string_view text);

// The newest executable version whose key carries "kestro-<os_arch>-" and
// whose list holds `app_version` exactly; every step is a zoduz-log line.
// Fails with the reader's error or "未找到应用版本 ... 对应的 Zoduz 可执行文件版本映射".
std::expected<std::string, std::string> get_zoduz_version(shell::App& app, std::string_view mapping_text,
                                                          const std::string& app_version, const std::string& os_arch);

}  // namespace kestro::zoduz
