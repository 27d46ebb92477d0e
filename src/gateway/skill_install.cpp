#include "gateway/skill_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>

#include "gateway/agent_workspace.hpp"
#include "gateway/config_paths.hpp"
#include "gateway/download_address.hpp"
#include "gateway/skill_download.hpp"
#include "gateway/skill_entries.hpp"
#include "gateway/skill_files.hpp"
#include "gateway/skill_id.hpp"
#include "platform/user_dirs.hpp"
#include "shell/app.hpp"
#include "util/file_io.hpp"
#include "util/try.hpp"

namespace kestro::gateway {
namespace fs = std::filesystem;
namespace {

using Error = std::unexpected<std::string>;

std::expected<fs::path, std::string> make_private_folder(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return Error(util::errno_text(errno));
  return fs::path(pattern);
}

// Removes a folder tree on every way out.
struct RemovedOnExit {
  fs::path path;
  ~RemovedOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

void print_err(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

constexpr std::string_view staging_prefix = ".skills-staging-";
// Where earlier versions staged: inside `skills`, where the gateway saw them.
constexpr std::string_view old_staging_prefix = ".kestro-staging-";

bool is_mkdtemp_suffix(std::string_view rest) { return rest.size() == 6; }

// A staging folder that this install holds: removed with everything in it on
// every way out, and never taken by another install's clean-up meanwhile.
class StagingFolder {
 public:
  static std::expected<StagingFolder, std::string> make(const fs::path& parent) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto made = make_private_folder(parent, staging_prefix);
      if (!made) return Error(made.error());
      StagingFolder folder(*made, ::open(made->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder.fd_ >= 0 && util::hold_while_working(folder.fd_, *made)) return folder;
    }
    return Error(std::string("the staging folder was taken away while being made"));
  }
  StagingFolder(StagingFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
    if (fd_ >= 0) ::close(fd_);
  }
  const fs::path& path() const { return path_; }

 private:
  StagingFolder(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_ = -1;
};

// Where the staging folder goes: on the file system the skills folder really
// lies on, so that the swap is a rename. That is beside the folder a
// `skills` link points to (often on a bigger disk than the workspace), or
// inside it where it is a mount point of its own and has nothing of its file
// system beside it.
fs::path staging_parent(const fs::path& real_skills) {
  const fs::path beside = real_skills.parent_path();
  struct stat skills_stat {}, beside_stat {};
  if (::stat(real_skills.c_str(), &skills_stat) == 0 && ::stat(beside.c_str(), &beside_stat) == 0 &&
      skills_stat.st_dev != beside_stat.st_dev)
    return real_skills;
  return beside;
}

// Puts the unpacked `source` in place of <skills>/<id>. The copy is made in a
// staging folder on the skills folder's own file system (so the swap is a
// rename, and the gateway never sees a half-copied skill); the old folder
// moves aside and is deleted only after the new one is in. Staging folders
// that a killed install left behind go first.
std::expected<void, std::string> place_skill_folder(const fs::path& source, const fs::path& skills,
                                                    const std::string& id) {
  std::error_code ec;
  util::make_private_folders(skills, ec);
  if (ec) return Error("创建技能目录失败: " + util::errno_text(ec.value()));
  const fs::path real = fs::canonical(skills, ec);
  if (ec) return Error("创建技能目录失败: " + util::errno_text(ec.value()));
  const fs::path parent = staging_parent(real);
  // A killed install left its staging folder where it staged: beside where
  // the skills folder lies, beside its link (before the link was followed),
  // or, in earlier versions, inside it.
  for (const auto& folder : {parent, skills.parent_path()})
    util::remove_abandoned(folder, staging_prefix, is_mkdtemp_suffix);
  util::remove_abandoned(real, old_staging_prefix, is_mkdtemp_suffix);
  auto staging = StagingFolder::make(parent);
  if (!staging) return Error("创建技能目录失败: " + staging.error());

  const fs::path staged = staging->path() / id;
  KESTRO_TRY_VOID(copy_dir_recursive(source, staged));

  const fs::path skill = real / id;
  const fs::path old = staging->path() / (id + ".old");
  const bool had_old = fs::exists(fs::symlink_status(skill, ec));
  if (had_old) {
    fs::rename(skill, old, ec);
    if (ec) return Error("删除已存在的技能目录失败: " + util::errno_text(ec.value()));
  }
  fs::rename(staged, skill, ec);
  if (ec) {
    std::error_code back;
    if (had_old) fs::rename(old, skill, back);
    return Error("替换技能目录失败: " + util::errno_text(ec.value()));
  }
  return {};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> install_skill(util::Runtime& runtime, std::string id,
                                                                std::string url, fs::path workspace) {
  auto temp = make_private_folder(platform::temp_dir(), "kestro-skill-");
  if (!temp) co_return Error("创建临时目录失败: " + temp.error());
  RemovedOnExit cleanup{*temp};
  const fs::path archive = *temp / (id + ".zip");
  const fs::path unpacked = *temp / (id + "_extract");

  KESTRO_CO_TRY_VOID(co_await download_to_file(runtime, std::move(url), archive));
  co_return co_await runtime.run_blocking([&]() -> std::expected<void, std::string> {
    KESTRO_TRY_VOID(extract_zip_to_dir(archive, unpacked));
    const fs::path nested = unpacked / id;
    const fs::path source = path_exists(nested) ? nested : unpacked;
    return place_skill_folder(source, workspace / "skills", id);
  });
}

asio::awaitable<std::expected<std::string, std::string>> enable_skill(shell::App& app, std::string id,
                                                                      std::optional<std::string> url) {
  KESTRO_CO_TRY_VOID(check_skill_id(id));
  KESTRO_CO_TRY(workspace, co_await app.runtime().run_blocking([] { return read_agent_workspace(); }));
  const bool installed = path_exists(workspace / "skills" / id / "SKILL.md");
  if (!installed) {
    if (!url) co_return Error(std::string("技能 URL 未提供"));
    KESTRO_CO_TRY_VOID(co_await install_skill(app.runtime(), id, std::move(*url), workspace));
  }
  KESTRO_CO_TRY_VOID(
      co_await app.runtime().run_blocking([&] { return enable_skill_in_configs(id, workspace, app); }));
  co_return installed ? "技能 " + id + " 已存在，已启用" : "技能 " + id + " 已成功下载并启用";
}

asio::awaitable<std::expected<std::string, std::string>> check_and_install_enabled_skills(
    util::Runtime& runtime, std::vector<std::string> ids, std::vector<core::SkillInfo> infos) {
  KESTRO_CO_TRY(workspace, co_await runtime.run_blocking([]() -> std::expected<fs::path, std::string> {
    KESTRO_TRY(dir, read_agent_workspace());
    if (!path_exists(dir / "skills")) {
      std::error_code ec;
      util::make_private_folders(dir / "skills", ec);
      if (ec) return Error("创建 skills 目录失败: " + util::errno_text(ec.value()));
    }
    return dir;
  }));

  std::map<std::string, std::string> urls;
  for (auto& info : infos)
    if (info.data_url) urls[info.skill_id] = std::move(*info.data_url);

  std::uint32_t installed = 0, skipped = 0, failed = 0;
  for (const auto& id : ids) {
    if (auto valid = check_skill_id(id); !valid) {
      print_err("下载安装技能 " + id + " 失败: " + valid.error());
      ++failed;
      continue;
    }
    if (path_exists(workspace / "skills" / id / "SKILL.md")) {
      ++skipped;
      continue;
    }
    print_err("技能 " + id + " 的工作空间目录不存在，开始下载安装...");
    auto it = urls.find(id);
    std::string url = it != urls.end() ? it->second : default_skill_archive_url(id);
    if (auto done = co_await install_skill(runtime, id, std::move(url), workspace); !done) {
      print_err("下载安装技能 " + id + " 失败: " + done.error());
      ++failed;
      continue;
    }
    print_err("技能 " + id + " 下载安装成功");
    ++installed;
  }
  co_return fmt::format("技能检查完成：已安装 {} 个，跳过 {} 个，失败 {} 个", installed, skipped, failed);
}

}  // namespace kestro::gateway
