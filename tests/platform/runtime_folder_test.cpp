// Which runtime folder a start takes: the one named, else the session's,
// else a private one of ours in the temporary folder; never one that another
// user owns or may write to, nor one too deep for the socket's address.
#include "platform/runtime_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
// Relative path put below each candidate when its length is judged. It takes 27 bytes, so a folder
// of 79 bytes plus the joining slash gives a socket path of exactly 107.
const fs::path deepest = fs::path("com.kestro.ai") / "instance.sock";

// A folder of `uid`'s (as root the tests can give one away), or why not.
std::optional<std::string> give_away(const fs::path& folder, uid_t uid) {
  if (::geteuid() != 0) return "giving a folder to another user takes root";
  // A group of -1 leaves the group as it is. Even root can be refused here, for instance in a
  // container with restricted rights, so the refusal comes back as a reason to skip rather than as
  // a failure.
  if (::chown(folder.c_str(), uid, static_cast<gid_t>(-1)) != 0) return "chown is refused here";
  return std::nullopt;
}

void make_folder(const fs::path& folder, mode_t mode) {
  // New folders get their mode through the umask, and one that exists keeps its own, so the chmod
  // afterwards is what makes the mode exact. It applies to the last folder of the path alone.
  fs::create_directories(folder);
  ::chmod(folder.c_str(), mode);
}

// A folder whose socket path is exactly `bytes` long, named with CJK
// characters (three bytes each) as far as they fit.
fs::path folder_with_socket_path_of(const fs::path& base, std::size_t bytes) {
  // Measures the whole path with a one-byte name, then takes that byte off, which leaves
  // everything but the name, separators included. With a 20-byte base this is 49, so 108 bytes
  // leave 59 for the name: 19 characters (57 bytes) and two fillers.
  const std::size_t fixed = (base / "x" / deepest).native().size() - 1;
  std::string name;
  while (fixed + name.size() + 3 <= bytes) name += "运";
  // Fills the zero to two bytes that no further character fits into. The subtraction is unsigned,
  // so the base must be short enough for `fixed` not to exceed `bytes`.
  name.append(bytes - fixed - name.size(), 'x');
  return base / name;
}

TEST(RuntimeFolder, AnUnusableFolderIsPassedOverForOneOfOurOwn) {
  struct Case {
    const char* name;
    // Prepares the folders below `root`; answers why the case cannot run here, if it cannot.
    std::function<std::optional<std::string>(const fs::path& root, RuntimeCandidates&)> prepare;
    const char* taken;   // "named", "session" or "temp"; empty: none
    // Where no folder is taken, this text is looked for in the returned error instead.
    std::string reason;  // held by the first reason passed over (empty: none passed over)
  };
  const Case cases[] = {
      {"a usable named folder is taken as it stands",
       [](const fs::path& root, RuntimeCandidates& c) {
         make_folder(root / "named", 0700);
         c.named = (root / "named").string();
         return std::nullopt;
       },
       "named", ""},
      {"the named folder belongs to another user",
       [](const fs::path& root, RuntimeCandidates& c) {
         make_folder(root / "named", 0700);
         c.named = (root / "named").string();
         return give_away(root / "named", nobody);
       },
       "temp", "belongs to another user"},
      {"the named folder does not exist",
       [](const fs::path& root, RuntimeCandidates& c) {
         c.named = (root / "run-user-4242").string();
         return std::nullopt;
       },
       "temp", "No such file or directory"},
      {"others may write to the named folder",
       [](const fs::path& root, RuntimeCandidates& c) {
         make_folder(root / "named", 0777);
         c.named = (root / "named").string();
         return std::nullopt;
       },
       "temp", "others may write to"},
      {"the socket path below the named folder is 108 bytes",
       [](const fs::path& root, RuntimeCandidates& c) {
         const fs::path named = folder_with_socket_path_of(root, 108);
         make_folder(named, 0700);
         c.named = named.string();
         return std::nullopt;
       },
       "temp", "is too long"},
      {"a relative named folder",
       [](const fs::path& root, RuntimeCandidates& c) {
         // The session's folder is made here so that the case shows the order: it comes before the
         // temporary one once the named one is refused.
         make_folder(root / "session", 0700);
         c.named = "run/user";
         return std::nullopt;
       },
       "session", "not an absolute path"},
      {"unset, with the session's folder there",
       [](const fs::path& root, RuntimeCandidates&) {
         make_folder(root / "session", 0700);
         return std::nullopt;
       },
       "session", "XDG_RUNTIME_DIR is not set"},
      {"unset, with a fallback of ours left loose",
       [](const fs::path& root, RuntimeCandidates&) {
         // The folder is our own, so it is still expected to be taken, but the mode check at the
         // end of the loop passes only if its write bits for others are gone by then.
         make_folder(root / "tmp" / "kestro-runtime", 0777);
         return std::nullopt;
       },
       "temp", "XDG_RUNTIME_DIR is not set"},
      {"unset, with the fallback made beforehand by someone else",
       [](const fs::path& root, RuntimeCandidates&) {
         make_folder(root / "tmp" / "kestro-runtime", 0777);
         return give_away(root / "tmp" / "kestro-runtime", nobody);
       },
       "", "XDG_RUNTIME_DIR is not set"},
      {"unset, with a link at the fallback's name",
       [](const fs::path& root, RuntimeCandidates&) {
         // The link's target is ours and private, so checks that followed the link would accept
         // it. Only looking at the link itself tells the two apart.
         make_folder(root / "mine", 0700);
         fs::create_directories(root / "tmp");
         fs::create_directory_symlink(root / "mine", root / "tmp" / "kestro-runtime");
         return std::nullopt;
       },
       "", "XDG_RUNTIME_DIR is not set"},
  };
  // With nothing masked, a folder created with too wide a mode keeps it and fails the mode check
  // below, whatever umask the tests were started with.
  const mode_t saved = ::umask(000);
  for (const auto& c : cases) {
    testing::TempFolder folder;
    const fs::path root = folder.path();
    // Neither the session's folder nor the fallback exists yet; a case that needs one makes it in
    // `prepare`, which therefore has to run before the choice.
    RuntimeCandidates candidates{std::nullopt, root / "session", root / "tmp" / "kestro-runtime"};
    if (auto cannot = c.prepare(root, candidates)) {
      std::cout << "[ skipped  ] " << c.name << ": " << *cannot << "\n";
      continue;
    }
    auto chosen = choose_runtime_folder(deepest, candidates);
    const std::string taken = c.taken;
    if (taken.empty()) {
      // The message is built only when the assertion fails, so `chosen->path` is read only when
      // there is a value.
      ASSERT_FALSE(chosen) << c.name << ": took " << chosen->path;
      EXPECT_NE(chosen.error().find(c.reason), std::string::npos) << c.name << ": " << chosen.error();
      // The error must also name the fallback, the last candidate, and not just the first reason.
      EXPECT_NE(chosen.error().find((root / "tmp" / "kestro-runtime").string()), std::string::npos)
          << c.name << ": " << chosen.error();
      continue;
    }
    ASSERT_TRUE(chosen) << c.name << ": " << chosen.error();
    // `named` is dereferenced only for cases that expect it, and those have set it; in the others
    // it may be empty.
    const fs::path expected = taken == "named" ? fs::path(*candidates.named)
                              : taken == "session" ? candidates.session
                                                   : candidates.temp_fallback;
    EXPECT_EQ(chosen->path, expected) << c.name;
    if (c.reason.empty()) {
      EXPECT_TRUE(chosen->passed_over.empty()) << c.name;
    } else {
      ASSERT_FALSE(chosen->passed_over.empty()) << c.name;
      // Reasons are kept in the order the candidates are tried. With the variable unset and no
      // session folder, the unset variable must still come first.
      EXPECT_NE(chosen->passed_over.front().find(c.reason), std::string::npos) << c.name << ": "
                                                                                << chosen->passed_over.front();
    }
    // Does not follow links, so a link returned as the folder would be judged by its own mode.
    struct stat st {};
    ASSERT_EQ(::lstat(chosen->path.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
    // Masks the write bits of group and others: 0777 leaves 022 and fails, 0700 leaves 0.
    EXPECT_EQ(st.st_mode & 022, 0u) << c.name << ": the folder taken is ours alone to write to";
  }
  ::umask(saved);
}

// The limit is the socket address's: 107 bytes of path fit, 108 do not.
TEST(RuntimeFolder, TheSocketPathLimitCountsBytes) {
  testing::TempFolder folder;
  for (std::size_t bytes : {107u, 108u}) {
    const fs::path named = folder_with_socket_path_of(folder.path(), bytes);
    // Makes sure the helper hit the length exactly; one byte off and the two sides of the limit
    // would no longer be tested.
    ASSERT_EQ((named / deepest).native().size(), bytes);
    // Multi-byte characters make the byte count differ from the character count, so a limit
    // counted in characters would let the 108-byte path through.
    ASSERT_NE(named.native().find("运"), std::string::npos) << "the name holds CJK characters";
    make_folder(named, 0700);
    // The session folder is never made, so a refused named folder can only lead to the fallback.
    RuntimeCandidates candidates{named.string(), folder.path() / "none", folder.path() / "tmp" / "kestro-runtime"};
    auto chosen = choose_runtime_folder(deepest, candidates);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->path, bytes == 107 ? named : candidates.temp_fallback) << bytes;
  }
}

}  // namespace
}  // namespace kestro::platform
