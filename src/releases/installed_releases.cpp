#include "releases/installed_releases.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>

#include "util/crypto.hpp"
#include "util/uuid.hpp"
#include "util/file_io.hpp"
#include "util/json.hpp"

namespace kestro::releases {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view link_prefix = ".link-";

std::optional<std::string> text_member(const util::Json& object, const char* key) {
  const util::Json* value = util::find_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void sync_folder(const fs::path& root) {
  if (int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

fs::path release_root(const shell::Paths& paths) { return paths.app_local_data / "releases"; }

ReleaseState read_release_state(const fs::path& root) {
  ReleaseState state;
  const fs::path file = root / release_state_file;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return state;
  auto text = util::read_file(file);
  auto parsed = text ? util::parse_json(*text) : std::unexpected(text.error());
  if (!parsed || !parsed->is_object()) {
    spdlog::warn("[更新] {} 无法读取，按空状态处理: {}", file.string(), parsed ? "not an object" : parsed.error());
    return state;
  }
  state.refused = text_member(*parsed, "refused");
  if (const util::Json* trial = util::find_member(*parsed, "trial"); trial && trial->is_object()) {
    auto version = text_member(*trial, "version");
    auto token = text_member(*trial, "token");
    if (version && token) state.trial = ReleaseTrial{*version, text_member(*trial, "previous"), *token};
  }
  return state;
}

std::expected<void, std::string> write_release_state(const fs::path& root, const ReleaseState& state) {
  util::Json json = util::Json::object();
  if (state.refused) json["refused"] = *state.refused;
  if (state.trial) {
    util::Json trial = {{"version", state.trial->version}, {"token", state.trial->token}};
    if (state.trial->previous) trial["previous"] = *state.trial->previous;
    json["trial"] = std::move(trial);
  }
  return util::write_file_atomic(root / release_state_file, json.dump());
}

std::optional<std::string> linked_release(const fs::path& root, const char* name) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / name, ec);
  if (ec || target.empty() || target.has_parent_path()) return std::nullopt;
  return target.string();
}

std::expected<void, std::string> point_link(const fs::path& root, const char* name,
                                            const std::optional<std::string>& version) {
  const fs::path link = root / name;
  if (!version) {
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
      return std::unexpected("cannot remove " + link.string() + ": " + util::errno_text(errno));
    sync_folder(root);
    return {};
  }
  const fs::path temp = root / (std::string(link_prefix) + util::to_hex(util::random_bytes(8)));
  // A relative target keeps the tree movable as a whole.
  if (::symlink(version->c_str(), temp.c_str()) != 0)
    return std::unexpected("cannot create the link to " + *version + ": " + util::errno_text(errno));
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected("cannot switch " + std::string(name) + " to " + *version + ": " + util::errno_text(err));
  }
  sync_folder(root);
  return {};
}

std::optional<std::string> confirmed_release(const fs::path& root) {
  auto current = linked_release(root, current_release_link);
  if (!current) return std::nullopt;
  const ReleaseState state = read_release_state(root);
  if (state.trial && state.trial->version == *current) return std::nullopt;
  return current;
}

std::optional<std::string> already_settled(const fs::path& root, std::string_view version) {
  if (linked_release(root, current_release_link) == version) return "the installed release is already " + std::string(version);
  if (read_release_state(root).refused == version)
    return "release " + std::string(version) + " failed before and is not installed again";
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> roll_back_trial(const fs::path& root, std::string_view token) {
  ReleaseState state = read_release_state(root);
  if (!state.trial || (!token.empty() && state.trial->token != token)) return std::nullopt;
  const ReleaseTrial trial = *state.trial;
  if (linked_release(root, current_release_link) == trial.version) {
    if (auto back = point_link(root, current_release_link, trial.previous); !back) return std::unexpected(back.error());
    // "previous" named the release that is current again.
    if (auto gone = point_link(root, previous_release_link, std::nullopt); !gone) return std::unexpected(gone.error());
  }
  state.trial.reset();
  state.refused = trial.version;
  if (auto written = write_release_state(root, state); !written) return std::unexpected(written.error());
  return trial.version;
}

std::expected<bool, std::string> confirm_trial(const fs::path& root, std::string_view token) {
  ReleaseState state = read_release_state(root);
  if (!state.trial || state.trial->token != token) return false;
  if (state.refused == state.trial->version) state.refused.reset();
  state.trial.reset();
  if (auto written = write_release_state(root, state); !written) return std::unexpected(written.error());
  return true;
}

bool is_install_leftover(std::string_view name) { return name.starts_with('.'); }

void sweep_releases(const fs::path& root) {
  const auto current = linked_release(root, current_release_link);
  const auto previous = linked_release(root, previous_release_link);
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    const bool folder = it->symlink_status(type_ec).type() == fs::file_type::directory;
    const bool stale = is_install_leftover(name) || (folder && name != current && name != previous);
    if (!stale) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) spdlog::warn("[更新] 无法清理 {}: {}", it->path().string(), removed.message());
    else spdlog::info("[更新] 已清理 {}", it->path().string());
  }
}

}  // namespace kestro::releases
