/*
 * Checks how a child's output turns into log events. relay_message makes one line into a message
 * or drops it, while pipe_output_to_log reads a whole stream in the background and sends its lines
 * at the level given in the RelayConfig. The stream tests run /bin/sh with piped output and join
 * the relays before they count events, since lines may still be on their way until then. The last
 * test takes the application away under a running relay, which must go quiet and still come to its
 * end.
 */
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "zoduz/output_relay.hpp"
#include "zoduz_test_support.hpp"

namespace kestro::zoduz {
namespace {

using testing::EventLog;

TEST(OutputRelay, LinesBecomeMessagesWithThePrefixOfTheirRun) {
  const RelayConfig app{"[kestro app] ", "INFO", false};
  // The last field turns trimming on, and a line with nothing left is then dropped. The trim knows
  // Unicode spaces: U+3000 before "value" and U+00A0 with the carriage return after it all go.
  const RelayConfig env_set{"[kestro env set HTTP_PROXY] ", "DEBUG", true};
  struct Case {
    const char* name;
    const RelayConfig& config;
    std::string line;  // as the line reader hands it out, its line end gone
    // nullopt means no message at all, unlike the bare prefix that an empty line gives without
    // trimming.
    std::optional<std::string> expected;
  } cases[] = {
      {"plain", app, "ready", "[kestro app] ready"},
      {"an empty line keeps the prefix alone", app, "", "[kestro app] "},
      {"blanks stay for the app and init runs", app, " \tpadded\t ", "[kestro app]  \tpadded\t "},
      {"a carriage return before the end stays", app, "two\r", "[kestro app] two\r"},
      {"invalid UTF-8 shows as U+FFFD", app, "bad \xff byte", "[kestro app] bad \xEF\xBF\xBD byte"},
      {"env set trims", env_set, "  stored  ", "[kestro env set HTTP_PROXY] stored"},
      {"env set trims Unicode spaces", env_set, "\xE3\x80\x80value\xC2\xA0\r", "[kestro env set HTTP_PROXY] value"},
      {"env set drops empty lines", env_set, "", std::nullopt},
      {"env set drops blank lines", env_set, " \t \r", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_message(c.config, c.line), c.expected) << c.name;
}

// A child that writes a known mix of lines to both streams.
platform::Child spawn_printer(const std::string& script) {
  platform::SpawnOptions options;
  options.out = platform::Stdio::pipe;
  options.err = platform::Stdio::pipe;
  auto child = platform::Child::spawn({"/bin/sh", "-c", script}, std::move(options));
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

TEST(OutputRelay, InvalidBytesNeverSilenceTheRestOfAStream) {
  kestro::testing::HeadlessApp h;
  h.start();
  EventLog log(h.app());
  // The octal escapes \377 and \376 are two invalid bytes, and each becomes its own U+FFFD. A line
  // end takes one carriage return with it, so "\r\r\n" leaves "\r", and "last" counts as a line
  // although no newline follows it.
  auto child = spawn_printer(R"(printf 'first\n\377\376 broken\nafter\r\n\r\r\nlast'; printf 'oops\n' >&2)");
  auto out = pipe_output_to_log(h.app(), *child.take_stdout(), {"[kestro init] ", "INFO", false});
  auto err = pipe_output_to_log(h.app(), *child.take_stderr(), {"[kestro init] ", "ERROR", false});
  ASSERT_TRUE(out && err);
  out->join();
  err->join();
  (void)child.wait();

  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  // The two relays run side by side, so the order between the streams is open. Splitting by level
  // leaves one list per stream, in which the order is fixed.
  for (const auto& e : log.events()) (e.level() == "INFO" ? stdout_lines : stderr_lines).push_back(e.message());
  EXPECT_EQ(stdout_lines, (std::vector<std::string>{"[kestro init] first", "[kestro init] \xEF\xBF\xBD\xEF\xBF\xBD broken",
                                                   "[kestro init] after", "[kestro init] \r", "[kestro init] last"}));
  EXPECT_EQ(stderr_lines, (std::vector<std::string>{"[kestro init] oops"}));
}

TEST(OutputRelay, AChattyChildIsReadToTheEndOnBothStreams) {
  kestro::testing::HeadlessApp h;
  h.start();
  EventLog log(h.app());
  // Far more than a pipe holds: a relay that stopped reading would stall the child.
  auto child = spawn_printer(
      "i=0; while [ $i -lt 4000 ]; do echo \"out $i xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"; "
      "echo \"err $i\" >&2; i=$((i+1)); done");
  // Both relays must be running before child.wait(), because the child cannot exit while a write
  // of its own waits for a reader.
  auto out = pipe_output_to_log(h.app(), *child.take_stdout(), {"[kestro app] ", "INFO", false});
  auto err = pipe_output_to_log(h.app(), *child.take_stderr(), {"[kestro app] ", "ERROR", false});
  ASSERT_TRUE(out && err);
  auto status = child.wait();
  ASSERT_TRUE(status && status->success());
  out->join();
  err->join();

  std::size_t info = 0, error = 0;
  std::string last_out, last_err;
  for (const auto& e : log.events()) {
    // Keeping the last message of each level lets the checks below show that number 3999 came
    // last, so the tail was neither lost nor reordered.
    if (e.level() == "INFO") ++info, last_out = e.message();
    if (e.level() == "ERROR") ++error, last_err = e.message();
  }
  EXPECT_EQ(info, 4000u);
  EXPECT_EQ(error, 4000u);
  EXPECT_TRUE(last_out.starts_with("[kestro app] out 3999 ")) << last_out;
  EXPECT_EQ(last_err, "[kestro app] err 3999");
}

TEST(OutputRelay, ARelayOutlivingItsApplicationSendsNothingMore) {
  auto h = std::make_unique<kestro::testing::HeadlessApp>();
  h->start();
  auto log = std::make_unique<EventLog>(h->app());
  platform::SpawnOptions options;
  options.out = platform::Stdio::pipe;
  options.in = platform::Stdio::pipe;
  // Prints one line, then waits for its input to close before the next.
  auto child = platform::Child::spawn({"/bin/sh", "-c", "echo before; read x; echo after"}, std::move(options));
  ASSERT_TRUE(child) << child.error();
  auto input = child->take_stdin();
  auto relay = pipe_output_to_log(h->app(), *child->take_stdout(), {"[kestro app] ", "INFO", false});
  ASSERT_TRUE(relay);
  // Without this wait the reset could overtake the first line, and the count of one at the end
  // would prove nothing.
  ASSERT_TRUE(log->wait_for([](const auto& events) { return !events.empty(); }));

  h.reset();  // the application goes while its service still writes
  // Closing the input ends the shell's read, so "after" is printed when the application is already
  // gone. Without it the child would keep its output open and join would not return.
  input->close();
  relay->join();
  EXPECT_EQ(log->events().size(), 1u);
  (void)child->wait();
}

}  // namespace
}  // namespace kestro::zoduz
