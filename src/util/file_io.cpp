#include "util/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace kestro::util {
namespace fs = std::filesystem;
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

constexpr std::string_view temp_marker = ".tmp-";
constexpr std::size_t temp_suffix_digits = 16;

// Fresh from the kernel on every call: a generator state copied into a forked
// child would repeat the parent's names.
std::uint64_t random_suffix() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<char*>(&value);
  std::size_t done = 0;
  while (done < sizeof value) {
    const ssize_t got = ::getrandom(bytes + done, sizeof value - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's source, time and process still tell writers apart.
      return static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(::clock());
    }
    done += static_cast<std::size_t>(got);
  }
  return value;
}

std::string temp_prefix_for(const std::filesystem::path& target) {
  return "." + target.filename().string() + std::string(temp_marker);
}

std::string temp_name_for(const std::filesystem::path& target) {
  return fmt::format("{}{:016x}", temp_prefix_for(target), random_suffix());
}

bool is_temp_suffix(std::string_view rest) {
  return rest.size() == temp_suffix_digits &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The regular file that the rename will replace, if any.
struct Replaced {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

Replaced replaced_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, static_cast<mode_t>(st.st_mode & 0777), st.st_uid, st.st_gid};
}

// Where a save of `path` goes: a file linked in from elsewhere (a synced
// folder, a dotfile manager) is written where its link leads, so the link
// and the file it names both stay. A link that leads to no regular file now
// is replaced, as any other name.
fs::path saved_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return path;
  return target;
}

mode_t final_mode(const Replaced& old, FileSecrecy secrecy) {
  switch (secrecy) {
    case FileSecrecy::secret: return 0600;
    case FileSecrecy::secret_unless_shared: return old.exists ? old.mode : 0600;
    case FileSecrecy::normal: return old.exists ? old.mode : 0644;
  }
  return 0600;
}

// Gives the new file the replaced file's owner and exact mode (the umask
// narrowed the created one). Answers an errno value, or 0.
int take_over(int fd, const Replaced& old, mode_t mode, FileSecrecy secrecy) {
  if (!old.exists) return secrecy == FileSecrecy::secret && ::fchmod(fd, mode) != 0 ? errno : 0;
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  if ((now.st_uid != old.uid || now.st_gid != old.gid) && ::fchown(fd, old.uid, old.gid) != 0) {
    // Another owner (or a group we are not in) cannot be given away without
    // privileges: the content then stays with its writer alone.
    mode &= 0700;
  }
  return ::fchmod(fd, mode) != 0 ? errno : 0;
}

}  // namespace

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& named, std::string_view bytes,
                                                   FileSecrecy secrecy) {
  const fs::path path = saved_path(named);
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const Replaced old = replaced_file(path);
  const mode_t mode = final_mode(old, secrecy);
  // A save killed half-way left its temporary file; the next save of the
  // same file takes it away (it may hold the secrets of an older version).
  remove_abandoned(folder, temp_prefix_for(path), is_temp_suffix);

  // Created with the final mode (the umask can only narrow it), so the new
  // content is never readable by anyone the finished file would refuse.
  std::filesystem::path temp;
  Fd f;
  for (int attempt = 0;; ++attempt) {
    temp = folder / temp_name_for(path);
    f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (f.fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return std::unexpected(errno_text(errno));
    }
    if (hold_while_working(f.fd, temp)) break;
    ::close(f.release());
    if (attempt >= 8) return std::unexpected(std::string("the temporary file was taken away while being written"));
  }
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  };
  if (auto kept = take_over(f.fd, old, mode, secrecy); kept != 0) return fail(kept);

  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(f.fd) != 0) return fail(errno);
  // Still held through the rename, so no clean-up takes the finished file.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

  sync_folder(folder);
  return {};
}

bool hold_while_working(int fd, const std::filesystem::path& path) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

void remove_abandoned(const std::filesystem::path& folder, std::string_view prefix,
                      bool (*rest_matches)(std::string_view rest)) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() > prefix.size() && name.starts_with(prefix) && rest_matches(name.substr(prefix.size())))
      names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const auto entry = folder / name;
    Fd f{::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0 || ::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a live writer holds it
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) continue;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) std::filesystem::remove_all(entry, ec);
    else ::unlink(entry.c_str());
  }
}

void sync_folder(const std::filesystem::path& folder) {
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

namespace {

// Follows links, as create_directories does.
bool is_folder(const fs::path& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return err == 0;
}

}  // namespace

void make_private_folders(const fs::path& folder, std::error_code& ec) {
  ec.clear();
  // The missing folders, deepest first: walked up until one exists.
  std::vector<fs::path> missing;
  fs::path at = folder.lexically_normal();
  if (at.has_relative_path() && !at.has_filename()) at = at.parent_path();
  int err = 0;
  while (!at.empty() && !is_folder(at, err)) {
    if (err != ENOENT) {
      ec.assign(err, std::generic_category());
      return;
    }
    missing.push_back(at);
    const fs::path up = at.parent_path();
    if (up == at) break;
    at = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      // The umask may have taken the owner's own bits as well.
      if (::chmod(it->c_str(), 0700) != 0) {
        ec.assign(errno, std::generic_category());
        return;
      }
      continue;
    }
    // Made meanwhile by someone else: fine when it is a folder.
    const int made = errno;
    if (made != EEXIST || !is_folder(*it, err)) {
      ec.assign(made == EEXIST ? err : made, std::generic_category());
      return;
    }
  }
}

std::expected<void, std::string> own_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (const fs::path parent = folder.parent_path(); !parent.empty()) make_private_folders(parent, ec);
  if (ec) return std::unexpected("cannot create " + folder.parent_path().string() + ": " + errno_text(ec.value()));
  if (::mkdir(folder.c_str(), 0700) == 0) {
    if (::chmod(folder.c_str(), 0700) != 0)
      return std::unexpected("cannot make " + folder.string() + " private: " + errno_text(errno));
  } else if (errno != EEXIST) {
    return std::unexpected("cannot create " + folder.string() + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected("cannot inspect " + folder.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(folder.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected("cannot make " + folder.string() + " private: " + errno_text(errno));
  return {};
}

}  // namespace kestro::util
