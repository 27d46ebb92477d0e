/*
 * Answers file reads and existence checks for pages, and tells them where the user's folders are.
 * A file command checks its path and options on the calling thread, then moves to the blocking
 * pool, where the path is canonicalised, judged against the granted scopes and passed to the
 * command's own function. A read opens the canonical path, confirms through the descriptor that
 * this is still the judged place, and then checks type and size before it takes the bytes. Errors
 * about a file quote the path as the page gave it.
 */
#include "shell/facilities/fs_facility.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "shell/facilities/facility_kit.hpp"
#include "shell/facilities/path_scope.hpp"
#include "shell/paths.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace kestro::shell::facilities {
namespace {

namespace fs = std::filesystem;

// Closes the descriptor on each way out of read_regular_file. Copying is deleted because two
// owners would close the same number twice, and the second close could hit a file that another
// thread has just opened.
struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  bool valid() const { return fd >= 0; }
  int get() const { return fd; }
};

std::string forbidden(const std::string& path) { return "forbidden path: " + path; }

std::string read_failure(const std::string& path, int err) {
  return "failed to open file at path: " + path + " with error: " + util::errno_text(err);
}

// The admitted, resolved form of the page's path.
std::expected<CanonicalPath, std::string> admitted(const std::string& path, const GrantedScopes& scopes,
                                                   const UserFolders& folders) {
  // A path that could not be resolved is judged as well, and its error stays in the CanonicalPath.
  // That lets exists answer false for it, while a read turns the error into its refusal.
  auto canonical = canonicalise(fs::path(path));
  if (!PathScope::of(scopes, folders).admits(canonical.path)) return std::unexpected(forbidden(path));
  return canonical;
}

std::string too_large(const std::string& path, std::uint64_t size, std::uint64_t limit) {
  return "file too large: " + path + " (" + std::to_string(size) + " bytes, limit " + std::to_string(limit) + ")";
}

std::string path_changed(const std::string& path) { return "path changed while it was opened: " + path; }

// `max_bytes`: a larger file is refused from its size, before a byte is read.
std::expected<std::string, std::string> read_regular_file(const std::string& given, const CanonicalPath& canonical,
                                                          std::optional<std::uint64_t> max_bytes = std::nullopt) {
  if (!canonical.resolved()) return std::unexpected(read_failure(given, canonical.error));
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one. The
  // resolved path holds no symlink; O_NOFOLLOW keeps one that appears in its
  // place meanwhile from being followed.
  OwnedFd fd(::open(canonical.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  // With O_NOFOLLOW, open gives ELOOP when the last component is a symlink. The canonical path had
  // none there, so this is reported as a change and not as an ordinary open error.
  if (!fd.valid()) return std::unexpected(errno == ELOOP ? path_changed(given) : read_failure(given, errno));
  // A folder on the path may have been swapped for a link between the
  // judgement and the open: only the file that lies where it was judged is read.
  if (opened_path(fd.get()) != canonical.path.native()) return std::unexpected(path_changed(given));
  struct stat st {};
  // Type and size are asked of the open descriptor, not of the path, so they describe the very
  // file that is read below even if its name is reused meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_failure(given, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("path is not a regular file: " + given);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (max_bytes && size > *max_bytes) return std::unexpected(too_large(given, size, *max_bytes));
  std::string out;
  // The size only serves to reserve memory. The loop reads to the end of the file, so one that
  // reports 0 bytes, as many under /proc do, is still read in full.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(read_failure(given, errno));
    }
    if (n == 0) break;
    // The text can pass the limit by at most one buffer before it is checked. With a limit of
    // 100000 and a file that grew to 110000, full reads give 65536 and then 110000 bytes, and the
    // second is refused with that count as the size.
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (max_bytes && out.size() > *max_bytes) return std::unexpected(too_large(given, out.size(), *max_bytes));
  }
  return out;
}

// One parser serves the three file commands, and each looks only at what it uses: read_text_file
// ignores base64, and exists ignores both base64 and max_bytes.
struct CallOptions {
  std::optional<std::uint64_t> max_bytes;
  bool base64 = false;
  bool real_path = false;
};

std::expected<CallOptions, std::string> call_options(const CommandArgs& args) {
  CallOptions out;
  // Missing or null options give the defaults, and a null member counts as unset. A member of the
  // wrong type is refused, while members with other names pass unnoticed.
  const Json* options = util::find_member(args.raw(), "options");
  if (!options || options->is_null()) return out;
  if (!options->is_object()) return std::unexpected(args.invalid("options", "expected an object"));
  if (const Json* max = util::find_member(*options, "maxBytes"); max && !max->is_null()) {
    // The unsigned test comes first because a number above INT64_MAX would read as negative
    // through get<int64_t>. 0 is a valid limit and lets only empty files through.
    if (!max->is_number_unsigned() && !(max->is_number_integer() && max->get<std::int64_t>() >= 0))
      return std::unexpected(args.invalid("options", "maxBytes must be a whole number of bytes"));
    out.max_bytes = max->get<std::uint64_t>();
  }
  if (const Json* encoding = util::find_member(*options, "encoding"); encoding && !encoding->is_null()) {
    if (!encoding->is_string() || encoding->get<std::string>() != "base64")
      return std::unexpected(args.invalid("options", "the only encoding is \"base64\""));
    out.base64 = true;
  }
  if (const Json* real = util::find_member(*options, "realPath"); real && !real->is_null()) {
    if (!real->is_boolean()) return std::unexpected(args.invalid("options", "realPath must be true or false"));
    out.real_path = real->get<bool>();
  }
  return out;
}

using FileFn =
    std::function<Result(const std::string& path, const CanonicalPath& canonical, const CallOptions& options)>;

void add_file_command(App& app, std::string_view name, std::shared_ptr<const UserFolders> folders, FileFn fn) {
  app.facilities().add(facility_key("fs", name), [folders, fn = std::move(fn)](FacilityCall& call) {
    auto path = call.args.path("path");
    if (!path) {
      call.responder.reject(path.error());
      return;
    }
    auto options = call_options(call.args);
    if (!options) {
      call.responder.reject(options.error());
      return;
    }
    // The task owns copies of the path, scopes and options and captures nothing of the call by
    // reference, since this handler may return before the task runs.
    answer_blocking(call, [folders, fn, path = *path, scopes = call.scopes, options = *options]() -> Result {
      KESTRO_TRY(canonical, admitted(path, scopes, *folders));
      return fn(path, canonical, options);
    });
  });
}

}  // namespace

void register_fs_facility(App& app, UserFolders user_folders) {
  auto folders = std::make_shared<const UserFolders>(std::move(user_folders));

  add_file_command(app, "read_file", folders,
                   [](const std::string& path, const CanonicalPath& canonical, const CallOptions& options) -> Result {
                     KESTRO_TRY(bytes, read_regular_file(path, canonical, options.max_bytes));
                     if (!options.base64) return bytes_to_json(bytes);
                     return Json{{"path", canonical.path.string()},
                                 {"size", bytes.size()},
                                 {"base64", util::base64_encode(bytes)}};
                   });

  add_file_command(app, "read_text_file", folders,
                   [](const std::string& path, const CanonicalPath& canonical, const CallOptions& options) -> Result {
                     KESTRO_TRY(bytes, read_regular_file(path, canonical, options.max_bytes));
                     return Json(util::lossy_utf8(bytes));
                   });

  add_file_command(app, "exists", folders,
                   [](const std::string&, const CanonicalPath& canonical, const CallOptions& options) -> Result {
                     // A missing path inside the scope answers false or null here. A path outside
                     // it has already been refused by admitted, so it never gets this far.
                     if (!options.real_path) return Json(canonical.resolved());
                     return canonical.resolved() ? Json(canonical.path.string()) : Json(nullptr);
                   });

  // The folders the scope globs name, so a page's own rules weigh paths
  // against the same folders the scope admits.
  add_sync(app, "path", "resolve_directory", [folders](FacilityCall& call) -> Result {
    KESTRO_TRY(directory, call.args.text("directory"));
    auto folder = folders->find(directory);
    if (!folder) return std::unexpected("unknown directory: " + directory);
    return Json(folder->string());
  });
}

}  // namespace kestro::shell::facilities
