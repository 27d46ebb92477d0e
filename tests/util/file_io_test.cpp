#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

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

// A file linked in from elsewhere is saved where the link leads: the link
// stays, through a chain of links and a linked folder too. A link that leads
// to nothing now is replaced by the file.
TEST(AtomicWrite, ALinkedFileIsSavedWhereTheLinkLeads) {
  TempDir dir;
  const fs::path synced = dir.path() / "synced";
  fs::create_directories(synced / "deeper");
  fs::create_directory_symlink(synced / "deeper", synced / "folder-link");
  ASSERT_TRUE(write_file_atomic(synced / "deeper" / "f.json", "old"));
  ::chmod((synced / "deeper" / "f.json").c_str(), 0640);
  fs::create_symlink(synced / "folder-link" / "f.json", dir.path() / "middle");
  fs::create_symlink("middle", dir.path() / "f.json");  // relative, to a link
  fs::create_symlink(synced / "gone.json", dir.path() / "dangling.json");

  ASSERT_TRUE(write_file_atomic(dir.path() / "f.json", "new", FileSecrecy::secret_unless_shared));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "f.json"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "middle"));
  EXPECT_EQ(*read_file(synced / "deeper" / "f.json"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((synced / "deeper" / "f.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(synced / "deeper"), fs::directory_iterator()), 1)
      << "no temporary file left beside the file";

  ASSERT_TRUE(write_file_atomic(dir.path() / "dangling.json", "saved"));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "dangling.json"));
  EXPECT_EQ(*read_file(dir.path() / "dangling.json"), "saved");
  EXPECT_FALSE(fs::exists(synced / "gone.json"));
}

// A replaced file keeps its owner and mode: the rename would otherwise hand
// a shared or private file to the writer with a default mode.
TEST(AtomicWrite, ReplacedFileKeepsModeAndOwner) {
  constexpr uid_t nobody = 65534;
  struct Case {
    const char* name;
    std::optional<mode_t> old_mode;  // none: no file yet
    FileSecrecy secrecy;
    mode_t expected_mode;
  } cases[] = {
      {"new normal file", std::nullopt, FileSecrecy::normal, 0644},
      {"new secret file", std::nullopt, FileSecrecy::secret, 0600},
      {"new file that may be shared later", std::nullopt, FileSecrecy::secret_unless_shared, 0600},
      {"group-readable kept", 0640, FileSecrecy::secret_unless_shared, 0640},
      {"group-writable kept", 0660, FileSecrecy::secret_unless_shared, 0660},
      {"owner-only kept", 0600, FileSecrecy::secret_unless_shared, 0600},
      {"read-only kept", 0400, FileSecrecy::normal, 0400},
      {"normal file keeps its mode", 0664, FileSecrecy::normal, 0664},
      {"secret narrows", 0644, FileSecrecy::secret, 0600},
  };
  const mode_t saved_umask = ::umask(022);
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / "dezavavi.json";
    const bool privileged = ::geteuid() == 0;
    if (c.old_mode) {
      ASSERT_TRUE(write_file_atomic(file, "old")) << c.name;
      ASSERT_EQ(::chmod(file.c_str(), *c.old_mode), 0) << c.name;
      if (privileged) {
        ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0) << c.name;
      }
    }
    ASSERT_TRUE(write_file_atomic(file, "new", c.secrecy)) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.expected_mode) << c.name;
    if (c.old_mode && privileged) {
      EXPECT_EQ(st.st_uid, nobody) << c.name;
      EXPECT_EQ(st.st_gid, nobody) << c.name;
    }
    EXPECT_EQ(*read_file(file), "new") << c.name;
  }
  ::umask(saved_umask);
}

// A writer that cannot give the file back to its owner keeps it to itself
// rather than sharing it with its own group and everyone.
TEST(AtomicWrite, OwnerThatCannotBeKeptNarrowsTheMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const auto file = dir.path() / "dezavavi.json";
  ASSERT_TRUE(write_file_atomic(file, "old"));
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(write_file_atomic(file, "new", FileSecrecy::secret_unless_shared) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

std::vector<fs::path> temp_files_beside(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path() != file) out.push_back(e.path());
  return out;
}

}  // namespace

// A save killed at any moment may leave its temporary file, but only with the
// final file's mode, and the next save of that file takes it away.
TEST(AtomicWrite, TheNextSaveRemovesWhatAKilledSaveLeft) {
  struct Case {
    const char* name;
    FileSecrecy secrecy;
    mode_t final_mode;
  } cases[] = {{"secret file", FileSecrecy::secret, 0600}, {"shared file", FileSecrecy::secret_unless_shared, 0640}};
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / "dezavavi.json";
    const auto neighbour = dir.path() / ".other.json.tmp-0123456789abcdef";  // another file's: not ours to take
    std::ofstream(neighbour) << "x";
    const std::string content(400'000, 'k');
    ASSERT_TRUE(write_file_atomic(file, content, FileSecrecy::secret)) << c.name;
    ASSERT_EQ(::chmod(file.c_str(), c.final_mode), 0) << c.name;
    int left_behind = 0;
    for (int round = 0; round < 200; ++round) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (;;) (void)write_file_atomic(file, content, c.secrecy);
      }
      // Kill while a temporary file exists, so the kill meets a save half-way
      // whatever the machine's speed.
      for (int wait = 0; wait < 200'000; ++wait) {
        bool saving = false;
        for (const auto& p : temp_files_beside(file)) saving = saving || p != neighbour;
        if (saving) break;
        ::usleep(50);
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      for (const auto& p : temp_files_beside(file)) {
        if (p == neighbour) continue;
        ++left_behind;
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 0777, c.final_mode) << c.name << ": " << p;
      }
      ASSERT_TRUE(write_file_atomic(file, content, c.secrecy)) << c.name;
      EXPECT_EQ(temp_files_beside(file), std::vector<fs::path>{neighbour}) << c.name << " round " << round;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.final_mode) << c.name;
    }
    EXPECT_GT(left_behind, 0) << c.name << ": the kills never met a save half-way, so nothing was shown";
  }
}

// Savers in a parent and its forked child, at the same time, on one file:
// temporary names stay apart and no saver takes the other's file away.
TEST(AtomicWrite, ForkedSaversOfOneFileDoNotCollide) {
  TempDir dir;
  const auto file = dir.path() / "store.json";
  ASSERT_TRUE(write_file_atomic(file, "start"));  // the parent has made names before the fork
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  const std::string mine = pid == 0 ? "child" : "parent";
  int failures = 0;
  for (int i = 0; i < 300; ++i)
    if (!write_file_atomic(file, mine)) ++failures;
  if (pid == 0) ::_exit(failures == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's saves failed";
  EXPECT_TRUE(temp_files_beside(file).empty());
}

// Our own folders are the user's alone whatever the umask (under 000 they
// would be world-writable, and anyone could rename a file over the store, its
// key or a program we run); folders that exist keep the mode they have.
TEST(PrivateFolders, NewFoldersAre0700WhateverTheUmaskAndExistingOnesAreLeftAlone) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "kept");
  ::chmod((root / "kept").c_str(), 0755);
  fs::create_directory_symlink(root / "kept", root / "link");
  struct Case {
    const char* name;
    mode_t umask;
    fs::path asked;
    std::vector<fs::path> made;  // each 0700 afterwards
  };
  const Case cases[] = {
      {"a chain under umask 000", 000, root / "a" / "b" / "c", {root / "a", root / "a" / "b", root / "a" / "b" / "c"}},
      {"below an existing folder", 000, root / "kept" / "inner", {root / "kept" / "inner"}},
      {"through a link to a folder", 000, root / "link" / "via", {root / "kept" / "via"}},
      {"a umask that takes the owner's bits", 0277, root / "narrow" / "deep", {root / "narrow", root / "narrow" / "deep"}},
      {"a trailing separator and dots", 000, root / "t" / "." / "u" / "", {root / "t", root / "t" / "u"}},
      {"the folder already there", 000, root / "kept", {}},
  };
  for (const auto& c : cases) {
    const mode_t saved = ::umask(c.umask);
    std::error_code ec;
    kestro::util::make_private_folders(c.asked, ec);
    ::umask(saved);
    EXPECT_FALSE(ec) << c.name << ": " << ec.message();
    for (const auto& folder : c.made) {
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0) << c.name << ": " << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name << ": " << folder;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name << ": " << folder;
    }
    struct stat kept {};
    ASSERT_EQ(::stat((root / "kept").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0755u) << c.name << ": an existing folder keeps its mode";
  }

  // A file in the way is an error, as it is for create_directories.
  std::ofstream(root / "file") << "x";
  for (const fs::path& asked : {root / "file", root / "file" / "below"}) {
    std::error_code ec;
    kestro::util::make_private_folders(asked, ec);
    EXPECT_EQ(ec, std::errc::not_a_directory) << asked;
  }
}

// The private folder a start claims in a shared place (the runtime or update
// folder in /tmp): made when missing, tightened when loose, refused when it is
// a link or not a folder.
TEST(PrivateFolders, AnOwnPrivateFolderIsMadeOrTightenedAndRefusedWhenItIsNoFolderOfOurs) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "loose");
  ::chmod((root / "loose").c_str(), 0777);
  fs::create_directory_symlink(root / "loose", root / "link");
  std::ofstream(root / "file") << "x";
  struct Case {
    const char* name;
    fs::path folder;
    std::string error;  // empty: the folder is ours and 0700 afterwards
  } cases[] = {
      {"missing, with a missing parent", root / "new" / "runtime", ""},
      {"ours but loose", root / "loose", ""},
      {"a link to a folder of ours", root / "link", (root / "link").string() + " is not a folder"},
      {"a file", root / "file", (root / "file").string() + " is not a folder"},
  };
  const mode_t saved = ::umask(000);
  for (const auto& c : cases) {
    auto own = kestro::util::own_private_folder(c.folder);
    if (!c.error.empty()) {
      EXPECT_EQ(own ? std::string() : own.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(own) << c.name << ": " << own.error();
    struct stat st {};
    ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
  }
  ::umask(saved);
}
