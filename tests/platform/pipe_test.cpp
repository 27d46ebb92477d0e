/*
 * Runs the pipe types over real kernel pipes and real child processes. One helper feeds bytes from
 * a thread into a WritePipe and collects what a LineReader yields; the table tests call it with
 * tiny and default buffers, so that line ends and UTF-8 sequences fall across reads. The relay
 * tests hand a LineReader to a LineRelay, whose callbacks fill locals captured by reference. Those
 * locals may be read only after a join, or under the mutex once the end callback has set its flag.
 * The last test changes the process-wide SIGPIPE action and puts it back at its end.
 */
#include "platform/pipe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/process.hpp"

namespace kestro::platform {
namespace {

// Writes `bytes` into a fresh pipe from a thread (it may exceed what a pipe
// holds) and reads all lines back with the given buffer size.
std::vector<std::string> lines_through_pipe(const std::string& bytes, std::size_t buffer,
                                            std::size_t max_line = SIZE_MAX) {
  auto ends = make_pipe();
  EXPECT_TRUE(ends);
  WritePipe writer(std::move(ends->write));
  // Writing and reading must overlap: once the pipe is full, write_all blocks until the reader has
  // taken some bytes, so a write finished on this thread before the first read would hang for the
  // large inputs.
  std::thread feed([&] {
    EXPECT_TRUE(writer.write_all(bytes));
    // The reader sees the end of the stream only when the write end is closed; without this the
    // loop below would wait for more after the last byte.
    writer.close();
  });
  LineReader reader(ReadPipe(std::move(ends->read)), buffer, max_line);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next_line();
    EXPECT_TRUE(line) << line.error();
    // next_line has three outcomes: an error, an empty optional at the end of the stream, or a
    // line. The error has to be tested first, because a failed result holds no optional to look
    // into.
    if (!line || !*line) break;
    lines.push_back(std::move(**line));
  }
  feed.join();
  return lines;
}

TEST(LineReader, SplitsAtLineFeedsAndKeepsTheBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // More than the 65,536 bytes a Linux pipe holds by default, so this line cannot arrive in a
  // single read.
  const std::string long_line(100'000, 'x');
  const Case cases[] = {
      {"empty stream", "", {}},
      {"last line without line feed", "a\nb", {"a", "b"}},
      {"one line", "a\n", {"a"}},
      {"CRLF loses both", "a\r\n", {"a"}},
      {"two CRs keep one", "a\r\r\n", {"a\r"}},
      {"inner CR stays", "a\rb\n", {"a\rb"}},
      {"CR at the very end stays", "x\r", {"x\r"}},
      {"empty lines", "\n\n", {"", ""}},
      {"blanks kept", "  a\t \n", {"  a\t "}},
      {"invalid UTF-8 passed through", "\xff\xfe ok\n\xc3(\n", {"\xff\xfe ok", "\xc3("}},
      {"NUL bytes", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"line longer than any buffer", "s\n" + long_line + "\nt", {"s", long_line, "t"}},
  };
  // With a buffer of one byte "a\r\n" comes in three reads, so the CR is seen before it is known
  // whether a line feed follows. The result must still be "a", while "x\r" at the end of the
  // stream keeps its CR.
  for (const auto& c : cases)
    for (std::size_t buffer : {std::size_t{1}, std::size_t{3}, default_line_buffer})
      EXPECT_EQ(lines_through_pipe(c.bytes, buffer), c.lines) << c.name << " (buffer " << buffer << ")";
}

TEST(LineReader, ALineLongerThanTheLimitComesInPiecesThatKeepUtf8Whole) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t max_line;
    std::vector<std::string> lines;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The limit counts the bytes of a piece without its line end, so "abc\n" at limit 3 gives no
  // extra empty piece. In "ab€cd" at limit 4 the first two bytes plus the three of the sign make
  // 5, so the piece ends after "ab"; the sign and "c" then fill exactly 4 and "d" is left over.
  const Case cases[] = {
      {"short lines untouched", "abc\nde\n", 3, {"abc", "de"}},
      {"split at the limit", "abcdefgh\nxy", 3, {"abc", "def", "gh", "xy"}},
      {"a redrawn progress bar never ending its line", "10%\r20%\r30%\r", 4, {"10%\r", "20%\r", "30%\r"}},
      {"a sequence that would not fit moves to the next piece", "ab" + euro + "cd\n", 4, {"ab", euro + "c", "d"}},
      {"invalid bytes are cut at the limit", std::string(10, '\x80') + "\n", 4,
       {std::string(4, '\x80'), std::string(4, '\x80'), std::string(2, '\x80')}},
      {"a limit of one byte", "ab\n", 1, {"a", "b"}},
  };
  for (const auto& c : cases)
    for (std::size_t buffer : {std::size_t{1}, std::size_t{3}, default_line_buffer})
      EXPECT_EQ(lines_through_pipe(c.bytes, buffer, c.max_line), c.lines) << c.name << " (buffer " << buffer << ")";

  // A stream of 4 MiB without a line feed is held 64 KiB at a time.
  const std::string endless(4 * 1024 * 1024, 'z');
  auto pieces = lines_through_pipe(endless, default_line_buffer, 64 * 1024);
  // 4,194,304 / 65,536 is exactly 64, so the end of the stream must not add an empty 65th piece.
  ASSERT_EQ(pieces.size(), 64u);
  for (const auto& piece : pieces) EXPECT_EQ(piece.size(), 64u * 1024);
}

// A child that writes a lot to both streams at once: if one relay stopped
// reading, the child would block on the full pipe and never end.
TEST(LineRelay, DrainsTwoStreamsOfAChattyChild) {
  constexpr int count = 20000;
  // Besides the numbered lines, standard output gets three more: one with invalid UTF-8 and a
  // CRLF, one of 200,000 letters, and a tail without line feed. Standard error gets one more, also
  // with an invalid byte.
  const std::string script = "i=0; while [ $i -lt " + std::to_string(count) +
                             " ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done;"
                             " printf 'bad \\377\\376\\r\\n' ; printf 'bad \\300\\n' >&2;"
                             " head -c 200000 /dev/zero | tr '\\0' y; echo;"
                             " printf 'tail without newline'";
  SpawnOptions options;
  options.out = Stdio::pipe;
  options.err = Stdio::pipe;
  auto child = Child::spawn({"/bin/sh", "-c", script}, std::move(options));
  ASSERT_TRUE(child) << child.error();

  std::vector<std::string> out_lines, err_lines;
  // Both end callbacks count here, hence the atomic; each vector and each error text is written by
  // one relay only.
  std::atomic<int> ended{0};
  // Preset to a text, so that finding nullopt later proves that the end callback ran and reported
  // no error.
  std::optional<std::string> out_error = "not ended", err_error = "not ended";
  auto out_relay = LineRelay::start(
      LineReader(std::move(*child->take_stdout())), [&](std::string line) { out_lines.push_back(std::move(line)); },
      [&](std::optional<std::string> e) { out_error = std::move(e), ++ended; });
  auto err_relay = LineRelay::start(
      LineReader(std::move(*child->take_stderr())), [&](std::string line) { err_lines.push_back(std::move(line)); },
      [&](std::optional<std::string> e) { err_error = std::move(e), ++ended; });
  ASSERT_TRUE(out_relay) << out_relay.error();
  ASSERT_TRUE(err_relay) << err_relay.error();

  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
  // The child's exit does not mean that its last lines have been handed over. Only after both
  // joins may the vectors be read without a lock.
  out_relay->join();
  err_relay->join();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(out_error, std::nullopt);
  EXPECT_EQ(err_error, std::nullopt);

  ASSERT_EQ(out_lines.size(), count + 3u);
  ASSERT_EQ(err_lines.size(), count + 1u);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(out_lines[i], "out " + std::to_string(i));
    ASSERT_EQ(err_lines[i], "err " + std::to_string(i));
  }
  // The CRLF is stripped although the bytes before it are not valid UTF-8; the octal \377\376 in
  // the script are 0xFF 0xFE.
  EXPECT_EQ(out_lines[count], "bad \xff\xfe");
  EXPECT_EQ(err_lines[count], "bad \xc0");
  EXPECT_EQ(out_lines[count + 1], std::string(200'000, 'y'));
  EXPECT_EQ(out_lines[count + 2], "tail without newline");
}

// A relay left to run on its own (the handle detached) goes on until the
// stream ends, and the child is never held up by it.
TEST(LineRelay, DetachedRelayRunsToTheEndOfTheStream) {
  SpawnOptions options;
  options.out = Stdio::pipe;
  auto child = Child::spawn({"/bin/sh", "-c", "for i in 1 2 3; do echo line $i; done"}, std::move(options));
  ASSERT_TRUE(child) << child.error();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool done = false;
  {
    auto relay = LineRelay::start(
        LineReader(std::move(*child->take_stdout())),
        [&](std::string line) {
          std::lock_guard lock(m);
          lines.push_back(std::move(line));
        },
        [&](std::optional<std::string>) {
          std::lock_guard lock(m);
          done = true;
          // Notified with the lock still held: the test cannot leave its wait, and so cannot
          // destroy the condition variable, before this call has returned.
          cv.notify_all();
        });
    ASSERT_TRUE(relay);
    relay->detach();
  }
  EXPECT_TRUE(child->wait()->success());
  std::unique_lock lock(m);
  // With the handle detached there is nothing to join. The callbacks refer to locals of this test,
  // so it must not return before the end callback has run.
  cv.wait(lock, [&] { return done; });
  EXPECT_EQ(lines, (std::vector<std::string>{"line 1", "line 2", "line 3"}));
}

// Also where SIGPIPE has its default action (no ignore_sigpipe() call), a
// child that went away costs an error text, not our process.
TEST(WritePipe, WritingToAGoneReaderFailsInsteadOfKillingUs) {
  struct sigaction previous {
  }, fatal{};
  fatal.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &fatal, &previous);

  auto ends = make_pipe();
  ASSERT_TRUE(ends);
  WritePipe writer(std::move(ends->write));
  // With the only read end gone, a write gives EPIPE, number 32, and raises SIGPIPE, which under
  // the default action set above would end the test process.
  ends->read.reset();
  auto written = writer.write_all("lost");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");

  CaptureOptions options;
  // /bin/true exits without reading, and a million bytes do not fit into the pipe, so the capture
  // is bound to meet the closed end while it still has input left. That must not count as a failed
  // run.
  options.input = std::string(1'000'000, 'x');
  auto run = run_and_capture({"/bin/true"}, std::move(options));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success());

  sigset_t pending;
  // sigpending shows signals that were raised while blocked. A SIGPIPE held back during a write
  // and not consumed would appear here, and would strike once it is unblocked.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace kestro::platform
