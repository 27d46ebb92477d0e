#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "util/file_io.hpp"
#include "util_test_support.hpp"

using namespace kestro::util;
namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesContentAndSetsSecretMode) {
  TempDir dir;
  auto file = dir.path() / "f.json";
  ASSERT_TRUE(write_file_atomic(file, "old"));
  ASSERT_TRUE(write_file_atomic(file, "new", FileSecrecy::secret));
  EXPECT_EQ(*read_file(file), "new");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temp files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, MissingFolderIsAnError) {
  TempDir dir;
  auto r = write_file_atomic(dir.path() / "no" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error 2"), std::string::npos);
}

// A writer killed at any moment leaves the old or the new content, never a
// mixture or a truncated file.
TEST(AtomicWrite, KilledWriterLeavesOldOrNew) {
  TempDir dir;
  auto file = dir.path() / "store.json";
  const std::string old_content(200'000, 'o');
  const std::string new_content(300'000, 'n');
  ASSERT_TRUE(write_file_atomic(file, old_content));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        (void)write_file_atomic(file, new_content);
        (void)write_file_atomic(file, old_content);
      }
    }
    ::usleep(1000 * (1 + round % 7));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto now = read_file(file);
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == old_content || *now == new_content) << "round " << round << " size " << now->size();
  }
}
