/*
 * Checks which account name is reported for a process, by number, for ourselves, and for sleepers
 * started under other accounts and network namespaces. process_entry looks up one process and
 * list_processes walks them all, and the tests ask both so that the two agree. Where the machine
 * cannot provide a second account or namespace, the cases that need it are left out and the test
 * is marked as skipped.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/accounts.hpp"
#include "platform/other_accounts.hpp"
#include "platform/proc_processes.hpp"

namespace kestro::platform {
namespace {

// An account nobody has given a name to.
constexpr unsigned unnamed_uid = 2147480000u;

TEST(ProcessAccounts, NamesComeFromTheDatabaseElseTheNumber) {
  struct Case {
    std::uint32_t uid;
    std::string name;
  };
  // An id without an entry in the account database is no error: its decimal number serves as the
  // name.
  const Case cases[] = {{0, "root"}, {65534, "nobody"}, {unnamed_uid, std::to_string(unnamed_uid)}};
  for (const auto& c : cases) EXPECT_EQ(account_name(c.uid), c.name) << c.uid;
}

TEST(ProcessAccounts, OursIsTheEffectiveUidsNotTheEnvironments) {
  const std::string expected = account_name(static_cast<std::uint32_t>(::geteuid()));
  const char* user = std::getenv("USER");
  // Copied before the variable is changed, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string saved = user ? user : "";
  ::setenv("USER", "somebody-else", 1);
  // Asked while USER holds a wrong name. The variable is put back before anything is checked.
  const std::string own = own_account();
  // A variable that was not set is removed again, not left behind as an empty one.
  if (user) ::setenv("USER", saved.c_str(), 1);
  else ::unsetenv("USER");
  EXPECT_EQ(own, expected);

  auto self = process_entry(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->account, own);
  bool listed = false;
  for (const auto& p : list_processes())
    if (p.pid == static_cast<std::uint32_t>(::getpid())) {
      listed = true;
      EXPECT_EQ(p.account, own);
    }
  EXPECT_TRUE(listed);
}

// What the tools would call each process: the user's name in our network
// namespace, "N/A" in another one.
TEST(ProcessAccounts, OtherAccountsAndOtherNamespaces) {
  const auto no_account = test::second_account_missing();
  const auto no_namespace = test::other_namespace_missing();
  // Skips the whole test only if both are missing; with one of them there are still cases to run.
  if (no_account && no_namespace) GTEST_SKIP() << *no_account << "; " << *no_namespace;
  // The network command comes first and wraps the account command. A new network namespace
  // normally needs rights that the other account no longer has.
  auto both = test::in_own_network;
  for (const auto& arg : test::as_account(65534)) both.push_back(arg);

  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    std::string account;
    bool needs_account, needs_namespace;
  };
  const Case cases[] = {
      {"ours", {}, own_account(), false, false},
      {"another account", test::as_account(65534), "nobody", true, false},
      {"an account without a name", test::as_account(unnamed_uid), std::to_string(unnamed_uid), true, false},
      {"ours in another network namespace", test::in_own_network, "N/A", false, true},
      {"another account in another network namespace", both, "N/A", true, true},
  };
  for (const auto& c : cases) {
    if ((c.needs_account && no_account) || (c.needs_namespace && no_namespace)) continue;
    // Lives to the end of this round, so the process is still there for both lookups.
    test::Sleeper process(c.prefix);
    ASSERT_TRUE(process.started()) << c.name;
    auto entry = process_entry(process.pid());
    ASSERT_TRUE(entry) << c.name;
    EXPECT_EQ(entry->account, c.account) << c.name;
    bool listed = false;
    for (const auto& p : list_processes())
      if (p.pid == process.pid()) {
        listed = true;
        EXPECT_EQ(p.account, c.account) << c.name;
      }
    EXPECT_TRUE(listed) << c.name;
  }
  if (no_account || no_namespace) GTEST_SKIP() << "some cases left out: " << no_account.value_or(*no_namespace);
}

// /proc answers a thread's id as well, though it lists only processes.
TEST(ProcessAccounts, AThreadIsNoProcess) {
  std::uint32_t thread_id = 0;
  std::mutex m;
  std::condition_variable cv;
  bool done = false, ready = false;
  // A thread other than the main one has an id that differs from the process id. It must stay
  // alive during the lookup; once it had ended, the id would be unknown anyway and the check would
  // prove nothing.
  std::thread waiting([&] {
    std::unique_lock lk(m);
    thread_id = static_cast<std::uint32_t>(::gettid());
    ready = true;
    cv.notify_all();
    cv.wait(lk, [&] { return done; });
  });
  {
    std::unique_lock lk(m);
    // The thread writes its id under the same lock before it sets `ready`, so the id can be read
    // after this wait.
    cv.wait(lk, [&] { return ready; });
  }
  EXPECT_FALSE(process_entry(thread_id)) << thread_id;
  // The counterpart: the same lookup does find the process that the thread belongs to.
  EXPECT_TRUE(process_entry(static_cast<std::uint32_t>(::getpid())));
  {
    std::lock_guard lk(m);
    done = true;
  }
  cv.notify_all();
  waiting.join();
}

}  // namespace
}  // namespace kestro::platform
