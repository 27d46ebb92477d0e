/*
 * Runs claim_single_instance against real lock files, Unix sockets and a forked process, in
 * throwaway folders. The usual course is that a first claim on a folder keeps the place, its guard
 * gets a handler that stores what arrives, and a later claim on the same folder must report
 * handed_over while its start turns up in that handler. Other cases prepare the folder, the lock
 * or the socket by hand, to show when a claim takes over, fails or goes on listening. What the
 * guard's callbacks collect is shared with the test through a mutex and a condition variable.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "support/scarcity.hpp"

namespace kestro::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Quick to give up, so the cases that expect no answer end soon.
const SingleInstanceOptions quick{.patience = 300ms, .read_timeout = 1000ms};

// The tests declare this before the claims, so it is destroyed after them and the folder outlasts
// the guards that keep a socket and a lock in it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer and not the
    // path's own const text.
    std::string pattern = (fs::temp_directory_path() / "kestro-si-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The overload with an error_code reports a failure there instead of throwing, as an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Collects the starts a first instance receives.
class Received {
 public:
  // Stores and notifies under the mutex that wait_for checks its count under, so a start cannot
  // slip in between that check and the sleep.
  SingleInstance::Handler handler() {
    return [this](SecondStart s) {
      std::lock_guard lk(mutex_);
      starts_.push_back(std::move(s));
      cv_.notify_all();
    };
  }
  // Waits (with a generous guard against a hang) until `n` starts came.
  std::vector<SecondStart> wait_for(std::size_t n) {
    // A timeout is not reported: after 20 s the copy holds whatever came, perhaps fewer than `n`.
    // Callers therefore compare the size before they index into it, which also catches a start too
    // many.
    std::unique_lock lk(mutex_);
    cv_.wait_for(lk, 20s, [&] { return starts_.size() >= n; });
    return starts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SecondStart> starts_;
};

// Binds without listening: the file appears, but a connect to it is refused. Closing the
// descriptor, which is the caller's to do, leaves the file in place, as only an unlink removes it.
// The path must fit sun_path with its terminator.
int bind_dead_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(SingleInstance, LaterStartHandsItsArgumentsFolderAndActivationTokenToTheFirst) {
  TempFolder dir;
  const fs::path folder = dir.path() / "com.kestro.ai";
  auto first = claim_single_instance(folder, {{"kestro"}, "/"}, quick);
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->handed_over());
  Received received;
  first->guard->set_handler(received.handler());

  // The expected token stands apart from the one sent because they can differ: "a\nb" goes out and
  // "" must arrive, while the arguments and folder of that same start still come through.
  struct Case {
    const char* name;
    SecondStart start;
    std::string token;  // what the first start is handed
  };
  const Case cases[] = {
      {"no arguments", {{"kestro"}, "/home/someone"}, ""},
      {"arguments with blanks and quotes", {{"kestro", "--autostart", "a b", "\"q\"", "ünï"}, "/tmp/x y"}, ""},
      {"a launcher's activation token", {{"kestro"}, "/", "gnome-shell/Kestro/2345-7-host_TIME812"}, "gnome-shell/Kestro/2345-7-host_TIME812"},
      {"a token with a line break is dropped", {{"kestro"}, "/", "a\nb"}, ""},
      {"a token too long is dropped", {{"kestro"}, "/", std::string(4096, 't')}, ""},
  };
  for (const auto& c : cases) {
    auto second = claim_single_instance(folder, c.start, quick);
    ASSERT_TRUE(second) << c.name << ": " << second.error();
    EXPECT_TRUE(second->handed_over()) << c.name;
  }
  // Five later claims must give exactly five starts, so the first copy's own start is not among
  // them. The claims were made one after another, and got[i] is compared with cases[i], so the
  // order of arrival counts too.
  auto got = received.wait_for(std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i].args, cases[i].start.args) << cases[i].name;
    EXPECT_EQ(got[i].cwd, cases[i].start.cwd) << cases[i].name;
    EXPECT_EQ(got[i].activation_token, cases[i].token) << cases[i].name;
  }
}

TEST(SingleInstance, AnotherProcessStartingLaterHandsOverAndEndsWithSuccess) {
  TempFolder dir;
  const fs::path folder = dir.path() / "instance";
  auto first = claim_single_instance(folder, {{"kestro"}, "/"});
  ASSERT_TRUE(first) << first.error();
  Received received;
  first->guard->set_handler(received.handler());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must end with _exit. Leaving normally would destroy its copies of `first` and
    // `dir`, and the latter would delete the folder the parent is still using. Status 0 means
    // handed over, 3 means an error or a claim that kept the place.
    auto second = claim_single_instance(folder, {{"kestro", "--from-child"}, "/child"});
    ::_exit(second && second->handed_over() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only for a child that exited by itself, not for one ended by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"kestro", "--from-child"}));
  EXPECT_EQ(got[0].cwd, "/child");
}

TEST(SingleInstance, StartsBeforeAHandlerIsSetAreDeliveredWhenItIs) {
  TempFolder dir;
  const fs::path folder = dir.path() / "instance";
  auto first = claim_single_instance(folder, {{"kestro"}, "/"}, quick);
  ASSERT_TRUE(first) << first.error();
  auto second = claim_single_instance(folder, {{"kestro", "early"}, "/e"}, quick);
  // The later start is told it was handed over while no handler exists yet, so the guard has to
  // keep the start until set_handler is called.
  ASSERT_TRUE(second && second->handed_over());
  Received received;
  first->guard->set_handler(received.handler());
  auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.back(), "early");
}

TEST(SingleInstance, SocketLeftByADeadCopyIsTakenOver) {
  TempFolder dir;
  const fs::path folder = dir.path() / "instance";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // A socket file nobody listens on, and a lock nobody holds.
  int dead = bind_dead_socket(folder / "instance.sock");
  ::close(dead);
  // Opening the stream creates the file, and nothing is written. The place is held by an flock on
  // this file, not by its presence, so the claim below must succeed.
  std::ofstream(folder / "instance.lock") << "";
  // Makes sure the close left the socket file behind; without it the takeover would be tried on a
  // folder with nothing to take over.
  ASSERT_TRUE(fs::exists(folder / "instance.sock"));

  auto first = claim_single_instance(folder, {{"kestro"}, "/"}, quick);
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->handed_over());
  Received received;
  first->guard->set_handler(received.handler());
  auto second = claim_single_instance(folder, {{"kestro", "after-takeover"}, "/"}, quick);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over());
  EXPECT_EQ(received.wait_for(1).size(), 1u);
}

TEST(SingleInstance, EndingTheFirstFreesThePlaceForTheNextStart) {
  TempFolder dir;
  const fs::path folder = dir.path() / "instance";
  {
    // The inner block destroys the claim and its guard, which must remove the socket before the
    // next claim is made.
    auto first = claim_single_instance(folder, {{"kestro"}, "/"}, quick);
    ASSERT_TRUE(first && !first->handed_over());
  }
  EXPECT_FALSE(fs::exists(folder / "instance.sock"));
  auto next = claim_single_instance(folder, {{"kestro"}, "/"}, quick);
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(next->handed_over());
}

TEST(SingleInstance, LockHolderThatNeverAnswersIsAnErrorNotAHandOver) {
  TempFolder dir;
  const fs::path folder = dir.path() / "instance";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  int holder = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // An flock belongs to the open file description, so a claim that opens the file anew conflicts
  // with this one even within the same process. The lock is held but no socket exists, so there is
  // nobody to hand over to.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  auto claim = claim_single_instance(folder, {{"kestro"}, "/"}, quick);
  EXPECT_FALSE(claim) << "a start that reached nobody must not count as handed over";
  ::close(holder);
}

TEST(SingleInstance, JunkFromAPeerDoesNotStopTheListener) {
  TempFolder dir;
  const fs::path folder = dir.path() / "instance";
  auto first = claim_single_instance(folder, {{"kestro"}, "/"}, quick);
  ASSERT_TRUE(first && !first->handed_over());
  Received received;
  first->guard->set_handler(received.handler());

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, first->guard->socket_path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char junk[] = "{not json";
  // The size without the terminator sends just the 9 characters. MSG_NOSIGNAL turns a closed peer
  // into an error here instead of a SIGPIPE that would end the test program.
  ASSERT_GT(::send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL), 0);
  ::shutdown(fd, SHUT_WR);
  char reply[8];
  // Zero means the listener closed the connection in order without sending a byte; an error would
  // give -1.
  EXPECT_EQ(::recv(fd, reply, sizeof reply, 0), 0) << "junk gets no acknowledgement";
  ::close(fd);

  auto second = claim_single_instance(folder, {{"kestro", "real"}, "/"}, quick);
  ASSERT_TRUE(second && second->handed_over());
  // Exactly one start must have come, which shows both that the listener survived and that the
  // junk never reached the handler.
  auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.back(), "real");
}

// A later start that connects while the first has no descriptor to spare
// stays queued and readable, so the listener rests between tries instead of
// failing its accept as fast as it can, and takes the start once the
// shortage ends. Every rest lasts at least the pause, so however slowly the
// machine runs, a window holds no more tries than pauses fit in it, and one.
TEST(SingleInstance, ListenerWithoutDescriptorsRestsBetweenTriesAndTakesTheStartAfter) {
  TempFolder dir;
  // These are declared before `first` because on_accept refers to them and the guard may call it
  // until it is destroyed.
  std::mutex mutex;
  std::condition_variable changed;
  int failed = 0;
  SingleInstanceOptions options = quick;
  options.on_accept = [&](int result, int error) {
    // Counts only the accepts that failed because the process had no descriptor left; successes
    // and other errors say nothing about the pause.
    if (result >= 0 || error != EMFILE) return;
    std::lock_guard lk(mutex);
    ++failed;
    changed.notify_all();
  };
  auto first = claim_single_instance(dir.path() / "instance", {{"kestro"}, "/"}, options);
  ASSERT_TRUE(first && !first->handed_over());
  Received received;
  first->guard->set_handler(received.handler());

  // Made before the shortage begins, as a new socket needs a descriptor of its own. The connect
  // and send below do not.
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, first->guard->socket_path().c_str());
  // Sent whole before the first copy can accept, so its read never waits on this test.
  const std::string start = R"({"args":["kestro","during the shortage"],"cwd":"/s"})";
  int in_window = 0;
  long most = 0;  // the tries the window can hold when every rest lasts at least the pause
  {
    // The shortage lasts until this block ends. `lk` is declared later and so is released before
    // the descriptors come back.
    kestro::testing::DescriptorHog hog;
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(peer, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    ::shutdown(peer, SHUT_WR);
    std::unique_lock lk(mutex);
    ASSERT_TRUE(changed.wait_for(lk, 20s, [&] { return failed > 0; })) << "the listener never tried to accept";
    // The count and the time are taken under one lock, so no failure is counted between them. At
    // the end the time is read after the count, which can only raise the limit. A window of 5.2
    // pauses, for example, allows 5 + 1 = 6 tries.
    const int before = failed;
    const auto opened = std::chrono::steady_clock::now();
    // on_accept needs this mutex to count. Held through the sleep, it would block the listener and
    // hide a spin.
    lk.unlock();
    std::this_thread::sleep_for(5 * options.accept_pause);
    lk.lock();
    in_window = failed - before;
    most = (std::chrono::steady_clock::now() - opened) / options.accept_pause + 1;
  }
  EXPECT_LE(in_window, most) << "the listener spins while no descriptor is free";

  char reply[8] = {};
  // MSG_WAITALL asks for 8 bytes, so a result of 3 means the stream ended after "ok\n". The zeroed
  // buffer ends the text for the comparison below.
  EXPECT_EQ(::recv(peer, reply, sizeof reply, MSG_WAITALL), 3);
  EXPECT_STREQ(reply, "ok\n");
  ::close(peer);
  auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.back(), "during the shortage");
}

TEST(SingleInstance, FolderIsPrivateToTheUser) {
  TempFolder dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool usable;
  };
  // The umask trims the mode given to mkdir, so the open folder also needs the chmod to be really
  // open to others.
  const Case cases[] = {
      {"missing folder is created", [](const fs::path&) {}, true},
      {"missing parents are created", [](const fs::path&) {}, true},
      {"folder open to others is tightened", [](const fs::path& f) { ::mkdir(f.c_str(), 0777); ::chmod(f.c_str(), 0777); },
       true},
      {"a file in the folder's place is refused", [](const fs::path& f) { std::ofstream(f) << "x"; }, false},
      {"a symlink in the folder's place is refused",
       [](const fs::path& f) {
         fs::create_directory(f.string() + "-target");
         fs::create_directory_symlink(f.string() + "-target", f);
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path folder = dir.path() / ("case" + std::to_string(n++));
    // The case is picked by the word "parents" in its name, so renaming it changes what is tested.
    // As the second case it gets case1/deeper/com.kestro.ai, with neither parent made beforehand.
    if (std::string(c.name).find("parents") != std::string::npos) folder = folder / "deeper" / "com.kestro.ai";
    c.prepare(folder);
    auto claim = claim_single_instance(folder, {{"kestro"}, "/"}, quick);
    EXPECT_EQ(claim.has_value(), c.usable) << c.name << (claim ? "" : ": " + claim.error());
    if (!c.usable) continue;
    struct stat st {};
    // lstat does not follow a link, so the mode read is that of the entry itself.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
}

}  // namespace
}  // namespace kestro::shell
