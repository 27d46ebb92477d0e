// Running out of things on purpose: a small tmpfs that a test fills or makes
// read-only, and a hog that takes every free file descriptor of this process
// until it lets them go. Both undo themselves when they go.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace kestro::testing {

// A tmpfs of `bytes` mounted on a fresh folder under the system's temp folder.
// Mounting needs root (or CAP_SYS_ADMIN): where it fails, `skip_reason()`
// says why and the test should GTEST_SKIP() with it.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t bytes = 256 * 1024) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-tmpfs-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      reason_ = std::string("cannot make a mount point: ") + std::strerror(errno);
      return;
    }
    root_ = pattern;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      reason_ = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove(root_, ignored);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::string& skip_reason() const { return reason_; }
  const std::filesystem::path& root() const { return root_; }

  // Writes a filler file until the file system has no byte left.
  void fill() {
    const int fd = ::open((root_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> block(4096, 'f');
    for (std::size_t size = block.size(); size > 0;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) size /= 2;  // the last pages: smaller writes until even one byte fails
    }
    ::close(fd);
  }
  // Gives back what fill() took.
  void make_room() {
    std::error_code ignored;
    std::filesystem::remove(root_ / ".filler", ignored);
  }

  bool make_read_only() { return remount(MS_RDONLY); }
  bool make_writable() { return remount(0); }

 private:
  bool remount(unsigned long flags) {
    return ::mount("tmpfs", root_.c_str(), "tmpfs", MS_REMOUNT | flags, nullptr) == 0;
  }

  std::filesystem::path root_;
  std::string reason_;
  bool mounted_ = false;
};

// The ways a disk refuses a write, each with what undoes it, for a table of
// cases over one SmallTmpfs.
struct DiskRefusal {
  const char* name;
  std::function<void()> refuse, recover;
};
inline std::vector<DiskRefusal> refusals_of(SmallTmpfs& disk) {
  return {
      {"a full disk", [&disk] { disk.fill(); }, [&disk] { disk.make_room(); }},
      {"a read-only disk", [&disk] { ASSERT_TRUE(disk.make_read_only()); }, [&disk] { ASSERT_TRUE(disk.make_writable()); }},
  };
}

// Takes every descriptor this process may still open (all but `spare`), so
// the next open, socket, pipe or eventfd fails with EMFILE. The soft limit
// is lowered to the hog's top for its life, so a high limit does not make
// the test slow; it is put back, and the descriptors closed, by release()
// or the destructor.
class DescriptorHog {
 public:
  explicit DescriptorHog(int spare = 0) {
    ::getrlimit(RLIMIT_NOFILE, &old_limit_);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
      if (taken_.size() == 1) {
        // Leave room for what the test itself still opens, then stop the
        // limit just above the descriptors taken so far.
        rlimit lowered = old_limit_;
        lowered.rlim_cur = static_cast<rlim_t>(fd) + 64;
        if (lowered.rlim_cur < old_limit_.rlim_cur) lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
      }
    }
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorHog() { release(); }
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;

  std::size_t taken() const { return taken_.size(); }

  void release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &old_limit_);
    lowered_ = false;
  }

 private:
  std::vector<int> taken_;
  rlimit old_limit_{};
  bool lowered_ = false;
};

}  // namespace kestro::testing
