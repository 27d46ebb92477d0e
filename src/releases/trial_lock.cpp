#include "releases/trial_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "util/file_io.hpp"

namespace kestro::releases {
namespace fs = std::filesystem;

namespace {

int open_lock_file(const fs::path& root, int create) {
  return ::open((root / trial_lock_file).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | create, 0600);
}

}  // namespace

TrialLock::TrialLock(TrialLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TrialLock& TrialLock::operator=(TrialLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TrialLock::~TrialLock() { release(); }

void TrialLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

std::expected<TrialLock, std::string> TrialLock::share(const fs::path& root) {
  const int fd = open_lock_file(root, O_CREAT);
  if (fd < 0) return std::unexpected("cannot open " + (root / trial_lock_file).string() + ": " + util::errno_text(errno));
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return std::unexpected("cannot lock " + (root / trial_lock_file).string() + ": " + util::errno_text(err));
  }
  return TrialLock(fd);
}

std::optional<TrialLock> TrialLock::take_if_free(const fs::path& root) {
  // No lock file: no trial was ever tried here. A lock file that cannot be
  // opened (no descriptor free, say) may be held: it is never taken as free.
  const int fd = open_lock_file(root, 0);
  if (fd < 0) return errno == ENOENT ? std::optional<TrialLock>(TrialLock()) : std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return TrialLock(fd);
  ::close(fd);
  return std::nullopt;
}

bool wait_until_untried(const fs::path& root, std::chrono::milliseconds limit) {
  // A lock has nothing to wait on but itself; looking a few times a second
  // costs nothing next to a start.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (TrialLock::take_if_free(root)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kestro::releases
