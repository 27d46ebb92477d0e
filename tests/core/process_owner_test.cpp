#include "core/process_owner.hpp"

#include <gtest/gtest.h>

namespace kestro::core {
namespace {

// tasklist quotes every field; an image name is whatever the executable's file
// is called, so commas, quotes and even line ends inside it must not move the
// id column.
TEST(TasklistPids, ReadsTheIdColumnOfQuotedRows) {
  struct Case {
    const char* name;
    std::string output;
    bool header;
    std::vector<std::uint32_t> pids;
  };
  const std::string head = "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n";
  const Case cases[] = {
      {"plain rows after the header", head + "\"kestro.exe\",\"5120\",\"Console\",\"1\",\"10,000 K\"\r\n"
                                             "\"node.exe\",\"31000\",\"Console\",\"1\",\"9 K\"\r\n",
       true, {5120, 31000}},
      {"no header", "\"kestro.exe\",\"5120\",\"Console\",\"1\",\"10,000 K\"\r\n", false, {5120}},
      {"a comma in the image name", "\"my,server\",\"4242\",\"Console\",\"1\",\"1 K\"\r\n", false, {4242}},
      {"a doubled quote and commas in the image name",
       "\"x\"\",\"\"999\",\"4242\",\"Console\",\"1\",\"1 K\"\r\n", false, {4242}},
      {"a line end in the image name", head + "\"two\nlines,\"\"7\",\"4243\",\"Console\",\"1\",\"1 K\"\r\n", true,
       {4243}},
      {"unquoted fields", "kestro.exe,77,Console,1\n", false, {77}},
      {"nothing matched", "INFO: No tasks are running which match the specified criteria.\r\n", false, {}},
      {"empty", "", true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tasklist_pids(c.output, c.header), c.pids) << c.name;
}

}  // namespace
}  // namespace kestro::core
