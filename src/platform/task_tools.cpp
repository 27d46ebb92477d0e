/*
 * Answers the Windows commands taskkill and tasklist for Linux processes, with their texts, CRLF
 * line ends and exit codes. Each run function first reads its whole argument list and then acts:
 * one signals processes through pidfds, the other gathers process entries, filters them and prints
 * CSV. Bad arguments and failed kills come back as a ToolOutput with an exit code and error text,
 * not as the error side of the returned std::expected. Nothing is kept between calls.
 */
#include "platform/task_tools.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <optional>

#include "platform/accounts.hpp"
#include "platform/pidfd.hpp"
#include "platform/pipe.hpp"
#include "platform/proc_processes.hpp"
#include "util/ascii_text.hpp"
#include "util/file_io.hpp"

namespace kestro::platform {
namespace {

constexpr std::string_view line_end = "\r\n";
constexpr int exit_not_found = 128;
constexpr int exit_failed = 1;
// How long a forced kill waits for the process to be gone. SIGKILL ends a
// process at once unless it is stuck in the kernel.
constexpr std::chrono::milliseconds kill_confirm_limit{5000};

// The casts matter because isspace is undefined for negative char values, which bytes of non-ASCII
// text can be. Text of blanks alone becomes empty, which parse_filter then refuses.
std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

ToolOutput syntax_error(std::string_view tool) {
  ToolOutput out;
  out.exit_code = exit_failed;
  out.err = "ERROR: Invalid syntax.\r\nType \"" + std::string(tool) + " /?\" for usage.\r\n";
  return out;
}

// ---------------------------------------------------------------- taskkill

ToolOutput not_found(std::string_view pid_text) {
  return {exit_not_found, "", "ERROR: The process \"" + std::string(pid_text) + "\" not found.\r\n"};
}

ToolOutput not_terminated(std::string_view pid_text, std::string_view reason) {
  return {exit_failed, "",
          "ERROR: The process with PID " + std::string(pid_text) +
              " could not be terminated.\r\nReason: " + std::string(reason) + "\r\n"};
}

// A pidfd turns readable once its process has ended, even before it is reaped, so polling it works
// for processes that are not our children. A timeout of 0 only asks how things stand.
bool has_ended(int pidfd, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{pidfd, POLLIN, 0};
    // Rounded up, so that 0.4 ms left waits 1 ms and does not count as expired. The deadline is
    // fixed before the loop, so a poll repeated after a signal waits only for the rest; the clamp
    // to 0 below keeps a negative value from meaning "wait forever".
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// ---------------------------------------------------------------- tasklist

std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits is still to come: 1234567 has six left
    // at index 1 and three at index 4, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string csv_field(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A quote inside a field is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// "DOMAIN\user" names the user after the last backslash.
std::string user_part(std::string_view name) {
  auto slash = name.rfind('\\');
  return util::ascii_lower(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

struct Filter {
  enum class Key { image, pid, user } key = Key::image;
  bool equal = true;
  std::string value;  // lower-cased for the image and the user name

  bool matches(const ProcessEntry& p) const {
    bool same = false;
    switch (key) {
      case Key::image: same = util::ascii_lower(p.image) == value; break;
      // Compared as text, so "042" does not equal process 42: with eq it matches nothing, with ne
      // everything.
      case Key::pid: same = std::to_string(p.pid) == value; break;
      // A process whose user we cannot tell ("N/A") has no name at all.
      case Key::user: same = p.account != unknown_account && user_part(p.account) == value; break;
    }
    // The negation covers the whole comparison, so a process with an unknown account passes each
    // "USERNAME ne" filter.
    return same == equal;
  }
};

// "IMAGENAME eq kestro.exe", "PID ne 42", "USERNAME eq HOST\ann". The value
// may hold blanks.
std::optional<Filter> parse_filter(std::string_view text) {
  // Takes one word off the front and leaves the blank after it. For "PID ne 42" the two calls give
  // "pid" and "ne", and the remaining " 42" is trimmed to the value.
  auto word = [&]() {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    auto blank = text.find(' ');
    std::string w(text.substr(0, blank));
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank);
    return util::ascii_lower(w);
  };
  Filter filter;
  std::string key = word();
  std::string op = word();
  filter.value = trim(text);
  if (key == "imagename")
    filter.key = Filter::Key::image, filter.value = util::ascii_lower(filter.value);
  else if (key == "pid")
    filter.key = Filter::Key::pid;
  else if (key == "username")
    filter.key = Filter::Key::user, filter.value = user_part(filter.value);
  else
    return std::nullopt;
  if (op == "ne")
    filter.equal = false;
  else if (op != "eq")
    return std::nullopt;
  // Checked after the value was reduced, so "USERNAME eq HOST\" is refused too: nothing follows
  // its backslash.
  if (filter.value.empty()) return std::nullopt;
  return filter;
}

// The processes a listing looks at: the one asked for by "PID eq n" (a
// question about one process need not read every other), else all.
std::vector<ProcessEntry> candidates(const std::vector<Filter>& filters) {
  // This only narrows the search; run_tasklist still applies every filter to the result. With "PID
  // eq 5" and "PID eq 6", process 5 is read here and then dropped by the second filter.
  for (const auto& f : filters) {
    if (f.key != Filter::Key::pid || !f.equal) continue;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), pid);
    // The number must print back as the same text, which keeps this in step with Filter::matches:
    // "042" finds nothing on either path.
    if (ec != std::errc() || end != f.value.data() + f.value.size() || std::to_string(pid) != f.value) return {};
    auto entry = process_entry(pid);
    if (!entry) return {};
    return {std::move(*entry)};
  }
  return list_processes();
}

}  // namespace

ToolOutput end_process(const std::string& pid_text, bool force) {
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), number);
  // Digits only: a sign, blanks or an overflow name no process.
  if (pid_text.empty() || ec != std::errc() || end != pid_text.data() + pid_text.size() || number > INT_MAX)
    return not_found(pid_text);
  if (number <= 1)
    return not_terminated(pid_text, "This is critical system process. Taskkill cannot end this process.");
  const pid_t pid = static_cast<pid_t>(number);
  if (pid == ::getpid()) return not_terminated(pid_text, "Taskkill cannot end the process that called it.");

  // Signalling through a pidfd cannot hit another process that took over
  // the number meanwhile; a thread id that is not a process gives EINVAL.
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd.valid()) {
    if (errno == ESRCH || errno == EINVAL) return not_found(pid_text);
    return not_terminated(pid_text, util::errno_text(errno));
  }
  // An unreaped process still accepts signals, so without this test a process already dead would
  // be reported as ended by this call.
  if (has_ended(pidfd.get(), 0)) return not_found(pid_text);  // ended, not yet reaped
  if (signal_pidfd(pidfd.get(), force ? SIGKILL : SIGTERM) != 0) {
    // The process can still end and be reaped between the test above and the signal.
    if (errno == ESRCH) return not_found(pid_text);
    if (errno == EPERM) return not_terminated(pid_text, "Access is denied.");
    return not_terminated(pid_text, util::errno_text(errno));
  }
  // SIGTERM can be handled or ignored, so only the sending is reported and nothing waits for the
  // end.
  if (!force) return {0, "SUCCESS: Sent termination signal to the process with PID " + pid_text + ".\r\n", ""};
  // Blocks the caller for up to 5 seconds for each process, so three stuck ones can take 15.
  if (!has_ended(pidfd.get(), static_cast<int>(kill_confirm_limit.count())))
    return not_terminated(pid_text, "The process did not end.");
  return {0, "SUCCESS: The process with PID " + pid_text + " has been terminated.\r\n", ""};
}

std::expected<ToolOutput, std::string> run_taskkill(const std::vector<std::string>& args) {
  bool force = false;
  std::vector<std::string> pids;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = util::ascii_lower(args[i]);
    if (option == "/f" || option == "-f") {
      force = true;
    } else if (option == "/pid" || option == "-pid") {
      if (i + 1 == args.size()) return syntax_error("TASKKILL");
      pids.push_back(args[++i]);
    } else {
      // Nothing has been signalled at this point: a bad option anywhere in the list means that no
      // process is touched.
      return syntax_error("TASKKILL");
    }
  }
  if (pids.empty()) return syntax_error("TASKKILL");

  ToolOutput output;
  for (const auto& pid : pids) {
    ToolOutput r = end_process(pid, force);
    output.out += r.out;
    output.err += r.err;
    // One failure does not stop the rest, and a later success does not clear it. The last failure
    // decides: 128 followed by 1 ends as 1.
    if (r.exit_code != 0) output.exit_code = r.exit_code;
  }
  return output;
}

std::expected<ToolOutput, std::string> run_tasklist(const std::vector<std::string>& args) {
  std::vector<Filter> filters;
  bool csv = false, header = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = util::ascii_lower(args[i]);
    // A "/fi" or "/fo" that comes last has no value and falls through to the syntax error.
    if (option == "/fi" && i + 1 < args.size()) {
      auto filter = parse_filter(args[++i]);
      if (!filter) {
        ToolOutput out;
        out.exit_code = exit_failed;
        out.err = "ERROR: The search filter cannot be recognized.\r\n";
        return out;
      }
      filters.push_back(*filter);
    } else if (option == "/fo" && i + 1 < args.size()) {
      // Only the CSV layout is offered: it is the one the application reads.
      if (util::ascii_lower(args[++i]) != "csv") return syntax_error("TASKLIST");
      csv = true;
    } else if (option == "/nh") {
      header = false;
    } else {
      return syntax_error("TASKLIST");
    }
  }
  if (!csv) return syntax_error("TASKLIST");

  std::vector<ProcessEntry> listed;
  for (auto& p : candidates(filters)) {
    bool wanted = true;
    // Filters are joined by "and"; with none given, each process is listed.
    for (const auto& f : filters) wanted = wanted && f.matches(p);
    if (wanted) listed.push_back(std::move(p));
  }

  ToolOutput output;
  // This goes to `out` without a header even when one was asked for, so a reader of the CSV must
  // expect a line that is not a record.
  if (listed.empty()) {
    output.out = "INFO: No tasks are running which match the specified criteria.\r\n";
    return output;
  }
  if (header) output.out += "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n";
  for (const auto& p : listed) {
    // The quotes are needed for the memory column, whose grouping puts commas inside the field:
    // 1234 KiB is written as "1,234 K".
    output.out += csv_field(p.image) + "," + csv_field(std::to_string(p.pid)) + "," + csv_field("Console") + "," +
                  csv_field(p.session) + "," + csv_field(grouped(p.rss_kib) + " K") + std::string(line_end);
  }
  return output;
}

}  // namespace kestro::platform
