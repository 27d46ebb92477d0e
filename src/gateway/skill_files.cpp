/*
 * Unpacks an archive and copies folder trees, turning failures into message strings for the
 * caller. Both operations stop at the first error and leave what they have written so far, so the
 * caller has to discard a partial result. The installer does so by working in temporary and
 * staging folders.
 */
#include "gateway/skill_files.hpp"

#include "util/file_io.hpp"
#include "util/zip_reader.hpp"

namespace kestro::gateway {
namespace fs = std::filesystem;
namespace {

std::string zip_error_text(const util::ZipError& e) {
  using util::ZipStep;
  const char* prefix = "解压文件失败: ";
  switch (e.step) {
    case ZipStep::open_file: prefix = "打开 ZIP 文件失败: "; break;
    case ZipStep::read_directory: prefix = "读取 ZIP 文件失败: "; break;
    case ZipStep::open_entry: prefix = "读取 ZIP 条目失败: "; break;
    case ZipStep::create_folder:
    case ZipStep::create_parent: prefix = "创建目录失败: "; break;
    case ZipStep::create_file: prefix = "创建文件失败: "; break;
    case ZipStep::write_file:
    case ZipStep::too_large: prefix = "解压文件失败: "; break;
  }
  // With an entry name the text reads prefix, name, cause, as in "创建文件失败: a/b.txt: <cause>";
  // failures of the archive as a whole have no name to show.
  if (e.entry_name.empty()) return prefix + e.cause;
  return prefix + e.entry_name + ": " + e.cause;
}

}  // namespace

std::expected<void, std::string> extract_zip_to_dir(const fs::path& archive, const fs::path& target,
                                                   const UnpackLimits& limits) {
  // A bare relative target such as "out" has an empty parent path, and there is nothing to create
  // for it.
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    util::make_private_folders(parent, ec);
    if (ec) return std::unexpected("创建目录失败: " + util::errno_text(ec.value()));
  }
  auto zip = util::ZipArchive::open(archive);
  if (!zip) return std::unexpected(zip_error_text(zip.error()));
  const util::ZipUnpackOptions options{.max_entries = limits.max_entries, .max_total_size = limits.max_total_size};
  if (auto done = zip->extract_all(target, options); !done) return std::unexpected(zip_error_text(done.error()));
  return {};
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  util::make_private_folders(target, ec);
  if (ec) return std::unexpected("创建目标目录失败: " + util::errno_text(ec.value()));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected("读取源目录失败: " + util::errno_text(ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("读取目录项失败: " + util::errno_text(ec.value()));
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    // If this check itself fails it answers false, and the copy below then runs and reports its
    // own error.
    if (fs::is_directory(from, ec)) {
      if (auto done = copy_dir_recursive(from, to); !done) return done;
      continue;
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("复制文件失败: " + util::errno_text(ec.value()));
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop before the
  // check inside it runs. Without this check a partly read folder would pass as fully copied.
  if (ec) return std::unexpected("读取目录项失败: " + util::errno_text(ec.value()));
  return {};
}

}  // namespace kestro::gateway
