/*
 * Decides whether a process is ours by giving tasklist two filters, the process id and our
 * account, and looking for the id in its CSV answer. A small state machine splits the answer into
 * records, and the second field of each goes through parse_pid. A process that is not listed
 * counts as not ours, so an empty answer leaves it running.
 */
#include "core/process_owner.hpp"

#include <algorithm>
#include <utility>

#include "core/port_utils.hpp"
#include "platform/accounts.hpp"
#include "util/utf8.hpp"

namespace kestro::core {

namespace {

// The fields of each CSV record in `text`. A quoted field may hold commas,
// doubled quotes and line ends: an image name is whatever the executable's
// file is called, and it must not shift the columns after it.
std::vector<std::vector<std::string>> csv_records(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false, in_record = false;
  auto end_field = [&] { fields.push_back(std::exchange(field, {})); };
  // in_record tells a blank line, which yields no record, from a line holding just "", which
  // yields one empty field.
  auto end_record = [&] {
    if (in_record) {
      end_field();
      records.push_back(std::exchange(fields, {}));
    }
    in_record = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one and a single quote closes the field:
      // "a,""b""","42" gives the fields a,"b" and 42.
      if (c != '"') field += c;
      else if (i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
      else quoted = false;
      continue;
    }
    if (c == '\r') continue;
    if (c == '\n') {
      end_record();
      continue;
    }
    in_record = true;
    if (c == '"') quoted = true;
    else if (c == ',') end_field();
    else field += c;
  }
  // Closes a last record that has no line end after it; after a final newline this does nothing.
  end_record();
  return records;
}

}  // namespace

std::vector<std::uint32_t> tasklist_pids(std::string_view output, bool header) {
  std::vector<std::uint32_t> pids;
  for (const auto& record : csv_records(output)) {
    // exchange clears the flag on the first record, so exactly one is skipped.
    if (std::exchange(header, false)) continue;
    // A plain notice without commas is a single field and has no id to read.
    if (record.size() < 2) continue;
    if (auto pid = parse_pid(record[1])) pids.push_back(*pid);
  }
  return pids;
}

std::string own_user_filter() { return "USERNAME eq " + platform::own_account(); }

std::expected<bool, std::string> runs_as_us(platform::ToolRunner& tools, std::uint32_t pid) {
  if (pid == 0) return false;
  auto listed =
      tools.run("tasklist", {"/FI", "PID eq " + std::to_string(pid), "/FI", own_user_filter(), "/FO", "CSV", "/NH"});
  if (!listed) return std::unexpected("执行 tasklist 失败: " + listed.error());
  const auto pids = tasklist_pids(util::lossy_utf8(listed->out), false);
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

std::string left_listener_text(std::uint16_t port, std::uint32_t pid) {
  const std::string where = "端口 " + std::to_string(port);
  if (pid == 0) return where + " 被无法查看的程序占用，不结束它";
  return where + " 被其他用户的程序占用 (PID " + std::to_string(pid) + ")，不结束它";
}

}  // namespace kestro::core
