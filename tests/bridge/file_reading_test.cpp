/*
 * Runs the two readers, one for a whole file and one for a folder's entries, against real files,
 * links, FIFOs and folders made in a temporary folder. Each reader gives back either its text or
 * an error text built from a fixed prefix, the path as it was passed and a cause, and the tables
 * compare those texts whole. The last test sends the same calls through a page as commands, which
 * shows how the texts look once wrapped in a command's JSON answer.
 */
#include "bridge/file_reading.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bridge_test_support.hpp"

using namespace bridge_test;
using kestro::bridge::read_directory;
using kestro::bridge::read_file;

namespace {

// Sets access and modification time to a whole second, so that listings have a predictable number
// to show. AT_SYMLINK_NOFOLLOW changes a link itself and not its target. The ASSERT leaves only
// this helper on failure: the test is marked failed but its body goes on.
void set_mtime(const fs::path& p, std::int64_t seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Pairs each path with either its exact content or its exact error text. Bytes come back
// untouched, so a byte-order mark and CR LF line ends survive, while content that is not valid
// UTF-8 is an error.
TEST(ReadFile, ContentOrTheCause) {
  kestro::testing::TempFolder tmp;
  const fs::path dir = tmp.path();
  write_bytes(dir / "empty", "");
  write_bytes(dir / "bom", "\xEF\xBB\xBFline\r\nnext\r\n");
  // 0xE9 announces a three-byte UTF-8 sequence, and with nothing after it the file is invalid
  // UTF-8.
  write_bytes(dir / "e9", "\xE9");
  write_bytes(dir / "zh", "中文\n");
  write_bytes(dir / "ten", "0123456789");
  write_bytes(dir / "eleven", "0123456789a");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "zh", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // here instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string d = dir.string() + "/";

  struct Case {
    const char* name;
    std::string path;
    // A set value means success is expected, and cause is then left unread. An empty string is
    // still a set value: the empty file succeeds with "".
    std::optional<std::string> content;
    std::string cause;  // after "读取文件失败: <path> - "
    // The limit is inclusive. The rows that pass 10 show both sides: 10 bytes are read, 11 are
    // refused, and the number in the error text is the limit and not the file's size.
    std::uint64_t limit = kestro::bridge::read_file_size_limit;
  } cases[] = {
      {"empty file", d + "empty", "", ""},
      {"byte-order mark and line ends kept", d + "bom", "\xEF\xBB\xBFline\r\nnext\r\n", ""},
      {"UTF-8 text", d + "zh", "中文\n", ""},
      {"a link to a file reads the file", d + "link", "中文\n", ""},
      {"exactly at the size limit", d + "ten", "0123456789", "", 10},
      {"not UTF-8", d + "e9", std::nullopt, "stream did not contain valid UTF-8"},
      {"missing", d + "none", std::nullopt, "No such file or directory (os error 2)"},
      {"relative and missing", "no-such-file-here.txt", std::nullopt, "No such file or directory (os error 2)"},
      {"a dangling link", d + "dangling", std::nullopt, "No such file or directory (os error 2)"},
      {"a folder", d + "folder", std::nullopt, "Is a directory (os error 21)"},
      {"a FIFO is refused without waiting for a writer", d + "fifo", std::nullopt, "not a regular file"},
      {"a device", "/dev/zero", std::nullopt, "not a regular file"},
      {"over the size limit", d + "eleven", std::nullopt, "file is larger than 10 bytes", 10},
  };
  for (const auto& c : cases) {
    auto got = read_file(c.path, c.limit);
    if (c.content) {
      // gtest evaluates the streamed message only when the assertion fails, so error() is not
      // touched on a successful result.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.content) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // The path appears as the caller gave it: the relative one is not made absolute in the text.
      EXPECT_EQ(got.error(), "读取文件失败: " + c.path + " - " + c.cause) << c.name;
    }
  }
}

// Checks that a listing covers one level and describes a link as the link, not as its target. The
// folder holds each kind of entry once, plus two files whose names are not UTF-8.
TEST(ReadDirectory, OneLevelDescribedByTheEntriesThemselves) {
  kestro::testing::TempFolder tmp;
  const fs::path dir = tmp.path() / "list";
  write_bytes(dir / "a.txt", "12345");
  set_mtime(dir / "a.txt", 1'000'000'000);
  write_bytes(dir / "old.txt", "x");
  // One day before the epoch. The listing is expected to show "0" for it, not a negative number.
  set_mtime(dir / "old.txt", -86'400);
  write_bytes(dir / "sub" / "inner.txt", "not listed");
  // Has to come after inner.txt is written, because creating an entry in a folder updates that
  // folder's modification time.
  set_mtime(dir / "sub", 1'500'000'000);
  // The target has 5 bytes, yet the link's row expects size 0 and is_file false; following the
  // link would give 5 and true.
  fs::create_symlink(dir / "a.txt", dir / "link");
  fs::create_symlink(dir / "sub", dir / "dirlink");
  fs::create_symlink(dir / "gone", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The literal is split because a hex escape takes all hex digits that follow it: "\xFF1" would
  // be read as one escape that is too large. The digits keep the two names different on disk,
  // although both are listed under the same replacement name.
  write_bytes(dir /
                  "bad\xFF"
                  "1",
              "");
  write_bytes(dir /
                  "bad\xFE"
                  "2",
              "");

  auto text = read_directory(dir.string());
  ASSERT_TRUE(text) << text.error();
  // The ordered parser keeps keys as they were written, which lets the comparison below check
  // their order as well as their presence.
  auto listed = kestro::util::OrderedJson::parse(*text);
  ASSERT_TRUE(listed.is_array());
  for (const auto& e : listed) {
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "is_file", "size", "modified", "created"}));
  }

  struct Row {
    std::string name;
    bool is_file;
    std::uint64_t size;
    std::optional<std::string> modified;  // none: not predictable (the test made it now)
    // Compares names alone. The two rows with the replacement name tie, but their expected values
    // are equal, so their order after sorting has no effect.
    bool operator<(const Row& o) const { return name < o.name; }
  };
  std::vector<Row> rows;
  for (const auto& e : listed) {
    rows.push_back({e["name"], e["is_file"], e["size"], e["modified"].get<std::string>()});
    const std::string created = e["created"];
    // A test cannot choose a file's creation time, so only its form is checked: a text of one or
    // more digits.
    EXPECT_TRUE(!created.empty() && std::all_of(created.begin(), created.end(), ::isdigit)) << created;
  }
  // The order in which a folder yields its entries is not fixed, so the rows are sorted first.
  // Strings compare as unsigned bytes, which puts the non-ASCII replacement names after the ASCII
  // ones.
  std::sort(rows.begin(), rows.end());
  // A FIFO counts as a file of size 0, while folders and links have is_file false and size 0,
  // whatever the file system reports for them.
  std::vector<Row> expected{
      {"a.txt", true, 5, "1000000000"}, {"dangling", false, 0, {}},
      {"dirlink", false, 0, {}},        {"fifo", true, 0, {}},
      {"link", false, 0, {}},           {"old.txt", true, 1, "0"},
      {"sub", false, 0, "1500000000"},  {"未知文件", true, 0, {}},
      {"未知文件", true, 0, {}},
  };
  // Must stop the test on a mismatch, since the loop below uses one index for both vectors.
  ASSERT_EQ(rows.size(), expected.size()) << *text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, expected[i].name) << i;
    EXPECT_EQ(rows[i].is_file, expected[i].is_file) << rows[i].name;
    EXPECT_EQ(rows[i].size, expected[i].size) << rows[i].name;
    if (expected[i].modified) {
      EXPECT_EQ(rows[i].modified, expected[i].modified) << rows[i].name;
    }
  }
}

// An empty folder is a success with the text "[]". Anything that exists but is no folder gives the
// "Not a directory" cause, and the FIFO row would hang if the reader waited for a writer.
TEST(ReadDirectory, EmptyFolderAndFailures) {
  kestro::testing::TempFolder tmp;
  fs::create_directories(tmp.path() / "empty");
  write_bytes(tmp.path() / "file", "x");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> text;
    std::string cause;
  } cases[] = {
      {"empty folder", (tmp.path() / "empty").string(), "[]", ""},
      {"a file", (tmp.path() / "file").string(), std::nullopt, "Not a directory (os error 20)"},
      {"a FIFO, without waiting", (tmp.path() / "fifo").string(), std::nullopt, "Not a directory (os error 20)"},
      {"missing", (tmp.path() / "none").string(), std::nullopt, "No such file or directory (os error 2)"},
      {"relative and missing", "no-such-folder-here", std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto got = read_directory(c.path);
    if (c.text) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.text) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), "读取目录失败: " + c.path + " - " + c.cause) << c.name;
    }
  }
}

// Both commands answer with a JSON string. For a listing this means JSON inside a string, which a
// page has to parse a second time.
TEST(FileCommands, AnswerTextsAsTheyArePassed) {
  kestro::testing::TempFolder tmp;
  write_bytes(tmp.path() / "f.txt", "\xEF\xBB\xBFhi");
  write_bytes(tmp.path() / "d" / "one", "abc");
  set_mtime(tmp.path() / "d" / "one", 7);
  BridgeApp app;
  auto page = app.page("home_panel");

  auto file = page.invoke("read_file", {{"path", (tmp.path() / "f.txt").string()}});
  ASSERT_TRUE(file.ok) << file.json;
  EXPECT_EQ(file.value(), Json("\xEF\xBB\xBFhi"));

  auto listing = page.invoke("read_directory", {{"path", (tmp.path() / "d").string()}});
  ASSERT_TRUE(listing.ok) << listing.json;
  const std::string text = listing.value().get<std::string>();
  const Json parsed = Json::parse(text);
  // The creation time is the one unpredictable part, so it is taken from the answer itself and put
  // into the expected text. All other characters, including key order and the absence of blanks,
  // are compared exactly.
  EXPECT_EQ(text, R"([{"name":"one","is_file":true,"size":3,"modified":"7","created":")" +
                      parsed[0]["created"].get<std::string>() + "\"}]");

  // Without the argument the command fails on its arguments, with an error that names the argument
  // and the command instead of the file prefix.
  auto missing = page.invoke("read_file", {});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.error().starts_with("invalid args `path` for command `read_file`")) << missing.error();
}

}  // namespace
