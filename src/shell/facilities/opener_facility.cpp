/*
 * Lets pages hand a URL or a path to an external program. Both commands take the same steps: read
 * the arguments, weigh the target against the call's scopes, weigh a requested program separately,
 * then launch. The URL command answers synchronously, while the path command does its work through
 * answer_blocking because resolving a path touches the disk. The handlers share the folders and
 * the default program through const pointers, which keep both alive after registration returns.
 */
#include "shell/facilities/opener_facility.hpp"

#include <spdlog/spdlog.h>

#include "platform/process.hpp"
#include "shell/facilities/facility_kit.hpp"
#include "shell/facilities/path_scope.hpp"
#include "shell/facilities/url_scope.hpp"
#include "util/file_io.hpp"
#include "util/try.hpp"

namespace kestro::shell::facilities {
namespace {

namespace fs = std::filesystem;

// Does some allow value that admits the target (by `admits`) name `program`?
template <class Admits>
bool program_admitted(const GrantedScopes& scopes, const std::string& program, Admits admits) {
  auto named = [&](const std::vector<Json>& values) {
    for (const auto& v : values) {
      const Json* app = util::find_member(v, "app");
      if (!app) continue;
      // The name is compared as exact text: "app": "gimp" does not admit a request for
      // "/usr/bin/gimp". False, or a value of another type, names no program.
      bool names = (app->is_boolean() && app->get<bool>()) || (app->is_string() && app->get<std::string>() == program);
      // One value must pass both tests, so a program named beside one target cannot be used on a
      // target that another value admits.
      if (names && admits(v)) return true;
    }
    return false;
  };
  return named(scopes.command.allow) || named(scopes.global.allow);
}

// Starts the handler and lets it run on its own: it is not our child's job
// to keep us waiting, and the handle's release leaves its reaping to the
// background reaper.
Result launch(const std::string& program, const std::string& target) {
  platform::SpawnOptions options;
  options.in = platform::Stdio::null;
  options.detach = platform::Detach::session;
  auto child = platform::Child::spawn({program, target}, std::move(options));
  if (!child) return std::unexpected("failed to open " + target + ": " + child.error());
  spdlog::debug("opened {} with {} (pid {})", target, program, child->pid());
  // Null says that the program was started, not that it managed to open the target.
  return Json(nullptr);
}

}  // namespace

void register_opener_facility(App& app, UserFolders user_folders, OpenerOptions options) {
  auto folders = std::make_shared<const UserFolders>(std::move(user_folders));
  auto program = std::make_shared<const std::string>(std::move(options.program));

  add_sync(app, "opener", "open_url", [program](FacilityCall& call) -> Result {
    KESTRO_TRY(url, call.args.text("url"));
    KESTRO_TRY(with, call.args.optional_text("with"));
    const std::string refused = "Not allowed to open url " + url;
    if (!url_text_admitted(call.scopes, url)) return std::unexpected(refused);
    if (with && !program_admitted(call.scopes, *with, [&](const Json& v) {
          auto pattern = scope_text(v, "url");
          return pattern && wildcard_match(*pattern, url);
        }))
      return std::unexpected(refused + " with " + *with);
    return launch(with.value_or(*program), url);
  });

  app.facilities().add(facility_key("opener", "open_path"), [folders, program](FacilityCall& call) {
    auto path = call.args.path("path");
    auto with = call.args.optional_text("with");
    if (!path || !with) {
      call.responder.reject(!path ? path.error() : with.error());
      return;
    }
    answer_blocking(call, [folders, program, path = *path, with = *with, scopes = call.scopes]() -> Result {
      const std::string refused = "Not allowed to open path " + path;
      auto canonical = canonicalise(fs::path(path));
      if (!PathScope::of(scopes, *folders).admits(canonical.path)) return std::unexpected(refused);
      if (with && !program_admitted(scopes, *with, [&](const Json& v) {
            auto glob = scope_text(v, "path");
            if (!glob) return false;
            auto g = PathGlob::compile(*glob, *folders);
            return g && g->matches(canonical.path);
          }))
        return std::unexpected(refused + " with " + *with);
      // Tested after the scopes, so a path outside them gets the same refusal whether or not it
      // exists.
      if (!canonical.resolved())
        return std::unexpected("failed to open " + path + ": " + util::errno_text(canonical.error));
      // The handler gets the path that was weighed, not the page's spelling of it. Being absolute,
      // it cannot be taken for an option either.
      return launch(with.value_or(*program), canonical.path.string());
    });
  });
}

}  // namespace kestro::shell::facilities
