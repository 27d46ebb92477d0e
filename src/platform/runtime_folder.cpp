/*
 * Picks one folder by trying up to three candidates in a fixed order and taking the first that
 * passes two tests. The first test is about who may write there, or for the fallback about making
 * it; the second is whether a socket path below it still fits. A failed candidate leaves one line
 * of reason, which either travels with the folder chosen later or becomes the error when none is
 * left.
 */
#include "platform/runtime_folder.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/user_dirs.hpp"
#include "util/file_io.hpp"

namespace kestro::platform {
namespace fs = std::filesystem;

namespace {

// A socket address holds the path and its terminating zero.
constexpr std::size_t socket_path_limit = sizeof(sockaddr_un::sun_path) - 1;

// The joined path is measured in bytes, separator included: "/run/user/1000" with "a/b.sock" gives
// 14 + 1 + 8 = 23.
std::expected<void, std::string> leaves_room(const fs::path& folder, const fs::path& deepest) {
  const std::size_t length = (folder / deepest).native().size();
  if (length <= socket_path_limit) return {};
  return std::unexpected(fmt::format("{} is too long: a socket below it would need {} bytes, more than the {} allowed",
                                     folder.string(), length, socket_path_limit));
}

// A folder that exists and is this user's alone to write to.
std::expected<void, std::string> usable_as_is(const fs::path& folder) {
  struct stat st {};
  // stat follows links, so a link is judged by the folder it points to.
  if (::stat(folder.c_str(), &st) != 0)
    return std::unexpected("cannot use " + folder.string() + ": " + util::errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(folder.string() + " belongs to another user");
  // Tests the write bits of group and others: 0755 passes, 0775 leaves 020 and is refused.
  if ((st.st_mode & 022) != 0) return std::unexpected("others may write to " + folder.string());
  return {};
}

}  // namespace

RuntimeCandidates RuntimeCandidates::from_environment() {
  const std::string uid = std::to_string(::geteuid());
  return {env("XDG_RUNTIME_DIR"), fs::path("/run/user") / uid, temp_dir() / ("kestro-runtime-" + uid)};
}

std::expected<RuntimeFolder, std::string> choose_runtime_folder(const fs::path& deepest,
                                                                const RuntimeCandidates& candidates) {
  RuntimeFolder chosen;
  // `usable` is worked out before this runs, so the length is only looked at for a folder that
  // passed, and a fallback may already have been made when its length rules it out.
  auto taken = [&](const fs::path& folder, std::expected<void, std::string> usable) {
    if (usable) usable = leaves_room(folder, deepest);
    if (usable) chosen.path = folder;
    else chosen.passed_over.push_back(usable.error());
    return usable.has_value();
  };
  if (!candidates.named || candidates.named->empty())
    chosen.passed_over.emplace_back("XDG_RUNTIME_DIR is not set");
  else if (const fs::path named(*candidates.named); !named.is_absolute())
    chosen.passed_over.push_back("XDG_RUNTIME_DIR is not an absolute path: " + named.string());
  else if (taken(named, usable_as_is(named)))
    return chosen;
  // When the variable names the session folder, that folder was already judged above; trying it
  // again would only list its reason twice.
  const bool session_named = candidates.named && fs::path(*candidates.named) == candidates.session;
  if (!session_named && taken(candidates.session, usable_as_is(candidates.session))) return chosen;
  if (taken(candidates.temp_fallback, util::own_private_folder(candidates.temp_fallback))) return chosen;
  std::string all = "no usable runtime folder";
  for (const auto& reason : chosen.passed_over) all += "; " + reason;
  return std::unexpected(all);
}

}  // namespace kestro::platform
