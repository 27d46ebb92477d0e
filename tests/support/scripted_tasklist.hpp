// tasklist for the tests' scripted tool runners: it answers from a table of
// processes, applying the filters the application sends ("PID eq n",
// "IMAGENAME eq name", "USERNAME eq name", each also with "ne") the way the
// real tool does, so a question without the user filter lists the other
// accounts' processes too. An id that the table lacks is one of our own
// account's processes, named "kestro.exe", unless `unknown_ids_are_ours` is
// off; only a "PID eq" question can find such a process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/windows_tools.hpp"
#include "util/ascii_text.hpp"

namespace kestro::testing {

struct ScriptedProcess {
  std::string image = "kestro.exe";
  std::string account;  // empty: our own
};

class ScriptedTasklist {
 public:
  std::map<std::uint32_t, ScriptedProcess> processes;
  bool unknown_ids_are_ours = true;

  platform::ToolOutput answer(const std::vector<std::string>& args) const {
    std::vector<Filter> filters;
    bool csv = false, header = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string option = util::ascii_lower(args[i]);
      if (option == "/fi" && i + 1 < args.size()) {
        auto filter = parse(args[++i]);
        if (!filter) return {1, "", "ERROR: The search filter cannot be recognized.\r\n"};
        filters.push_back(*filter);
      } else if (option == "/fo" && i + 1 < args.size() && util::ascii_lower(args[i + 1]) == "csv") {
        ++i;
        csv = true;
      } else if (option == "/nh") {
        header = false;
      } else {
        return {1, "", "ERROR: Invalid syntax.\r\n"};
      }
    }
    if (!csv) return {1, "", "ERROR: Invalid syntax.\r\n"};

    std::map<std::uint32_t, ScriptedProcess> seen = processes;
    if (unknown_ids_are_ours)
      for (const auto& f : filters)
        if (f.key == "pid" && f.equal)
          if (auto pid = number(f.value)) seen.try_emplace(*pid);
    std::string rows;
    for (const auto& [pid, p] : seen) {
      bool wanted = true;
      for (const auto& f : filters) {
        std::string have = f.key == "pid"         ? std::to_string(pid)
                           : f.key == "imagename" ? util::ascii_lower(p.image)
                                                  : user_part(p.account.empty() ? platform::own_account() : p.account);
        wanted = wanted && ((have == f.value) == f.equal);
      }
      if (wanted) rows += "\"" + p.image + "\",\"" + std::to_string(pid) + "\",\"Console\",\"1\",\"10,000 K\"\r\n";
    }
    if (rows.empty()) return {0, "INFO: No tasks are running which match the specified criteria.\r\n", ""};
    return {0, (header ? "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n" : "") + rows, ""};
  }

 private:
  struct Filter {
    std::string key, value;
    bool equal;
  };

  static std::string user_part(std::string_view name) {
    auto slash = name.rfind('\\');
    return util::ascii_lower(slash == std::string_view::npos ? name : name.substr(slash + 1));
  }
  static std::optional<std::uint32_t> number(const std::string& text) {
    if (!util::all_ascii_digits(text) || text.size() > 9) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(text));
  }
  static std::optional<Filter> parse(std::string_view text) {
    auto blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string key = util::ascii_lower(text.substr(0, blank));
    text.remove_prefix(blank + 1);
    blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string op = util::ascii_lower(text.substr(0, blank));
    std::string value(text.substr(blank + 1));
    if ((key != "pid" && key != "imagename" && key != "username") || (op != "eq" && op != "ne") || value.empty())
      return std::nullopt;
    if (key == "username") value = user_part(value);
    else value = util::ascii_lower(value);
    return Filter{key, value, op == "eq"};
  }
};

}  // namespace kestro::testing
