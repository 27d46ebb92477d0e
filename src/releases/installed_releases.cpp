/*
 * Keeps track of the installed releases through two links and a JSON state file in the root
 * folder. The state is read whole, changed and written whole, so a writer has to start from what
 * was read or it drops the other member. A recorded trial ends in confirm_trial, which clears it,
 * or in roll_back_trial, which also points the links back and refuses the version. The sweep then
 * deletes what neither the links nor the running program need. No function here takes a lock, so
 * callers must keep writers apart.
 */
#include "releases/installed_releases.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/crypto.hpp"
#include "util/uuid.hpp"
#include "util/file_io.hpp"
#include "util/json.hpp"

namespace kestro::releases {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view link_prefix = ".link-";

// A member of another type reads the same as a missing one.
std::optional<std::string> text_member(const util::Json& object, const char* key) {
  const util::Json* value = util::find_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Flushes the folder's entries, so that a switched link outlasts a power cut. Best effort: a
// failure is not reported, as the link has already changed.
void sync_folder(const fs::path& root) {
  if (int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

fs::path release_root(const shell::Paths& paths) { return paths.app_local_data / "releases"; }

std::expected<ReleaseState, std::string> read_release_state(const fs::path& root) {
  ReleaseState state;
  const fs::path file = root / release_state_file;
  std::error_code ec;
  // No file means nothing is refused or on trial. The status is that of the name itself, so a
  // dangling link still counts as a file.
  if (!fs::exists(fs::symlink_status(file, ec))) return state;
  auto text = util::read_file(file);
  auto parsed = text ? util::parse_json(*text) : std::unexpected(text.error());
  if (!parsed) return std::unexpected(file.string() + ": " + parsed.error());
  if (!parsed->is_object()) return std::unexpected(file.string() + ": not an object");
  state.refused = text_member(*parsed, "refused");
  if (const util::Json* trial = util::find_member(*parsed, "trial")) {
    auto version = trial->is_object() ? text_member(*trial, "version") : std::nullopt;
    auto token = trial->is_object() ? text_member(*trial, "token") : std::nullopt;
    // Half a trial is an error and not "no trial": otherwise confirmed_release would take an
    // untried release for a confirmed one.
    if (!version || !token) return std::unexpected(file.string() + ": a trial without its version and token");
    state.trial = ReleaseTrial{*version, text_member(*trial, "previous"), *token};
  }
  return state;
}

// For callers about to write: an unreadable state gives way to an empty one, so it cannot block
// them for good. The rename keeps the old content, replacing any file set aside before.
ReleaseState state_to_change(const fs::path& root) {
  auto read = read_release_state(root);
  if (read) return std::move(*read);
  const fs::path aside = root / unreadable_state_file;
  if (::rename((root / release_state_file).c_str(), aside.c_str()) == 0)
    spdlog::warn("[更新] 安装状态无法读取，已移至 {}: {}", aside.string(), read.error());
  else
    spdlog::warn("[更新] 安装状态无法读取，也无法移开 ({}): {}", util::errno_text(errno), read.error());
  return {};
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

namespace {

// The folder directly below the root that link `name` leads into, and
// whether it leads to that folder itself. Where it leads is judged on its
// text, spelled plainly ("./1.2.0", "1.2.0/" and an absolute path into the
// root all lead to 1.2.0); the way out of the root is never followed.
struct LinkWay {
  std::string folder;
  // False when the link goes deeper, as "1.2.0/bin" does.
  bool to_it;
};

std::optional<LinkWay> link_way(const fs::path& root, const char* name) {
  const fs::path link = root / name;
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return std::nullopt;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || target.empty()) return std::nullopt;
  // For "1.2.0/bin" the walk starts at root/1.2.0/bin, whose parent is not the root, and climbs to
  // root/1.2.0, whose parent is: folder "1.2.0", to_it false.
  fs::path reached = (target.is_absolute() ? target : root / target).lexically_normal();
  // Normalizing keeps a trailing slash, which would leave an empty last component.
  if (!reached.has_filename()) reached = reached.parent_path();
  const fs::path plain_root = root.lexically_normal();
  for (fs::path at = reached; at.has_filename() && at != at.parent_path(); at = at.parent_path()) {
    const fs::path up = at.parent_path();
    std::error_code same_ec;
    // The second test finds the root under another spelling, such as a path through a linked
    // folder; if it fails with an error, it counts as no match.
    if (up == plain_root || fs::equivalent(up, root, same_ec)) return LinkWay{at.filename().string(), at == reached};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> linked_release(const fs::path& root, const char* name) {
  auto way = link_way(root, name);
  if (!way || !way->to_it || way->folder == "." || way->folder == "..") return std::nullopt;
  std::error_code ec;
  // The release must exist and be a real folder; a link in its place does not count.
  if (fs::symlink_status(root / way->folder, ec).type() != fs::file_type::directory) return std::nullopt;
  return way->folder;
}

std::expected<void, std::string> point_link(const fs::path& root, const char* name,
                                            const std::optional<std::string>& version) {
  const fs::path link = root / name;
  if (!version) {
    // A link already gone is fine, so a removal can be repeated.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
      return std::unexpected("cannot remove " + link.string() + ": " + util::errno_text(errno));
    sync_folder(root);
    return {};
  }
  // symlink() cannot replace an existing name, so the link is made under a spare one and renamed
  // over the old: readers see either the old or the new target. A kill in between leaves a dot
  // name for the sweep.
  const fs::path temp = root / (std::string(link_prefix) + util::to_hex(util::random_bytes(8)));
  // A relative target keeps the tree movable as a whole.
  if (::symlink(version->c_str(), temp.c_str()) != 0)
    return std::unexpected("cannot create the link to " + *version + ": " + util::errno_text(errno));
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    // unlink() may overwrite errno.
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
  // A state that cannot be read may hold a trial of it.
  auto state = read_release_state(root);
  if (!state || (state->trial && state->trial->version == *current)) return std::nullopt;
  return current;
}

// Gives the reason not to install this version, or nothing when it may go ahead. An unreadable
// state refuses nothing.
std::optional<std::string> already_settled(const fs::path& root, std::string_view version) {
  if (linked_release(root, current_release_link) == version) return "the installed release is already " + std::string(version);
  if (auto state = read_release_state(root); state && state->refused == version)
    return "release " + std::string(version) + " failed before and is not installed again";
  return std::nullopt;
}

std::expected<bool, std::string> roll_back_trial(const fs::path& root, const ReleaseTrial& trial) {
  auto read = read_release_state(root);
  // Another trial, or none, is recorded: this one is already over. An unreadable state does not
  // stop the way back, since the caller brings the trial along.
  if (read && (!read->trial || read->trial->token != trial.token)) return false;
  ReleaseState state = read ? std::move(*read) : state_to_change(root);
  // Trial and refusal are both written before the links move. A kill after this leaves the trial
  // on record, so the same call can be repeated, and confirm_trial turns it down meanwhile.
  state.trial = trial;
  state.refused = trial.version;
  if (auto written = write_release_state(root, state); !written) return std::unexpected(written.error());
  if (linked_release(root, current_release_link) == trial.version) {
    // With 1.3.0 on trial after 1.2.0, current returns to 1.2.0; with no release before it,
    // current is removed.
    if (auto back = point_link(root, current_release_link, trial.previous); !back) return std::unexpected(back.error());
    // "previous" named the release that is current again.
    if (auto gone = point_link(root, previous_release_link, std::nullopt); !gone) return std::unexpected(gone.error());
  }
  state.trial.reset();
  if (auto written = write_release_state(root, state); !written) return std::unexpected(written.error());
  return true;
}

std::expected<bool, std::string> confirm_trial(const fs::path& root, std::string_view token) {
  auto read = read_release_state(root);
  if (!read) return std::unexpected(read.error());
  ReleaseState state = std::move(*read);
  if (!state.trial || state.trial->token != token) return false;
  // A roll-back of this trial has begun, so a late confirmation must not undo it.
  if (state.refused == state.trial->version) return false;
  state.trial.reset();
  if (auto written = write_release_state(root, state); !written) return std::unexpected(written.error());
  return true;
}

bool is_install_leftover(std::string_view name) { return name.starts_with('.'); }

// Must not run beside an install, whose staging folder has a dot name and would be deleted.
void sweep_releases(const fs::path& root, const fs::path& running_program) {
  // What the links lead into, also where they lead to a folder inside a release.
  std::optional<std::string> current, previous;
  if (auto way = link_way(root, current_release_link)) current = way->folder;
  if (auto way = link_way(root, previous_release_link)) previous = way->folder;
  const fs::path running_folder = running_program.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == current || name == previous) continue;
    std::error_code type_ec;
    const bool folder = it->symlink_status(type_ec).type() == fs::file_type::directory;
    std::error_code same_ec;
    // Compared by identity and not by text, as the program may have been started through a link.
    if (folder && fs::equivalent(it->path(), running_folder, same_ec)) continue;
    if (folder && (name == current_release_link || name == previous_release_link)) {
      spdlog::warn("[更新] {} 是目录而不是链接，无法判断，保留", it->path().string());
      continue;
    }
    // Plain files and links without a leading dot stay, among them the two release links; dot
    // names go whatever their type.
    if (!is_install_leftover(name) && !folder) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) spdlog::warn("[更新] 无法清理 {}: {}", it->path().string(), removed.message());
    else spdlog::info("[更新] 已清理 {}", it->path().string());
  }
}

}  // namespace kestro::releases
