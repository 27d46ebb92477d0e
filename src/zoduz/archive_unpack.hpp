// Unpacking a downloaded service archive into its version folder, and the
// optional integrity check before it. Both are blocking work for the pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "util/crypto.hpp"
#include "util/zip_reader.hpp"

namespace kestro::zoduz {

// The user-visible text of a reader failure: "打开压缩包失败: ",
// "解析 zip 文件失败: ", "读取 zip 条目失败: ", "创建目录失败 \"name\": ",
// "创建父目录失败: ", "创建文件失败 \"name\": ", "写入文件失败 \"name\": ".
std::string unzip_error_text(const util::ZipError& error);

// Writes every entry with a safely enclosed name below `target_folder`;
// entries that would land outside it are skipped without a word. A failed
// entry leaves no torn file; earlier entries stay.
std::expected<void, std::string> unzip_archive_task(std::filesystem::path archive, std::filesystem::path target_folder);

using util::sha256_of_file;

// Makes a file executable for everyone who may read it.
std::expected<void, std::string> make_executable(const std::filesystem::path& file);

}  // namespace kestro::zoduz
