/*
 * Loads, renders and saves one JSON configuration file, passing failures back as text in a
 * std::expected. A load runs through an existence test, the file read, the UTF-8 check and the
 * parse, and the prefix put before the error tells which stage stopped it. A save renders the
 * whole document first and calls the atomic writer only when that worked. Neither direction takes
 * the lock itself.
 */
#include "gateway/config_file.hpp"

#include "gateway/config_paths.hpp"
#include "util/file_io.hpp"
#include "util/record_reader.hpp"
#include "util/utf8.hpp"

namespace kestro::gateway {
namespace {

// A function-local static is built on first use, and once only even when threads race for it, so a
// lock taken during another file's static initialisation still finds a constructed mutex.
std::recursive_mutex& config_files_mutex() {
  static std::recursive_mutex m;
  return m;
}

struct Texts {
  const char* missing;
  const char* read;
  const char* parse;
};

Texts texts(ConfigWording wording) {
  if (wording == ConfigWording::user) return {"用户配置文件不存在: ", "读取用户配置文件失败: ", "解析用户配置文件失败: "};
  return {"配置文件不存在: ", "读取配置文件失败: ", "解析 JSON 失败: "};
}

}  // namespace

ConfigEditLock::ConfigEditLock() : lock_(config_files_mutex()) {}

std::expected<std::string, std::string> read_config_text(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text) return text;
  // Tested before parsing, so that load_dezavavi_config reports bad bytes as a failed read and not
  // as a JSON error.
  if (!util::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<Json, std::string> parse_config_text(std::string_view text) {
  auto value = util::read_json(text, util::ValueSpec::any());
  if (!value) return std::unexpected(value.error().message);
  return std::move(*value);
}

std::expected<Json, std::string> load_dezavavi_config(const std::filesystem::path& path, ConfigWording wording) {
  const Texts t = texts(wording);
  if (!path_exists(path)) return std::unexpected(t.missing + path.string());
  auto text = read_config_text(path);
  if (!text) return std::unexpected(t.read + text.error());
  auto value = parse_config_text(*text);
  if (!value) return std::unexpected(t.parse + value.error());
  return value;
}

std::expected<std::string, std::string> pretty_config_text(const Json& value) {
  try {
    // The strict handler makes dump throw on a string that is not valid UTF-8, and the catch turns
    // that into an error value. The replace and ignore handlers would alter the stored text
    // without notice.
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> save_dezavavi_config(const std::filesystem::path& path, const Json& value,
                                                      ConfigWording wording) {
  // Rendering ends before the file is touched, so a value that cannot be rendered leaves the old
  // content in place.
  auto text = map_serialize_json_error(pretty_config_text(value));
  if (!text) return std::unexpected(text.error());
  // The file holds API keys and channel secrets: a new one is private, a
  // rewritten one keeps exactly the protection and owner it had.
  auto written = util::write_file_atomic(path, *text, util::FileSecrecy::secret_unless_shared);
  return wording == ConfigWording::user ? map_write_user_config_error(std::move(written))
                                        : map_write_config_error(std::move(written));
}

std::expected<std::string, std::string> map_serialize_json_error(std::expected<std::string, std::string> rendered) {
  if (!rendered) return std::unexpected("序列化 JSON 失败: " + rendered.error());
  return rendered;
}

std::expected<void, std::string> map_write_config_error(std::expected<void, std::string> written) {
  if (!written) return std::unexpected("写入配置文件失败: " + written.error());
  return {};
}

std::expected<void, std::string> map_write_user_config_error(std::expected<void, std::string> written) {
  if (!written) return std::unexpected("写入用户配置文件失败: " + written.error());
  return {};
}

}  // namespace kestro::gateway
