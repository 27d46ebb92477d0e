#include <gtest/gtest.h>

#include <functional>

#include "platform/device_facts.hpp"
#include "support/scarcity.hpp"
#include "support/test_env.hpp"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using kestro::testing::DescriptorHog;
using kestro::testing::SmallTmpfs;
using kestro::testing::read_bytes;
using kestro::testing::write_bytes;

constexpr const char* kept = "0123456789abcdef0123456789abcdef\n";

// A kept id that cannot be read right now is still the id in use: it is never
// made anew and written over, which would change the device id for good.
TEST(KeptMachineId, AFileThatCannotBeReadNowIsNeverMadeAnew) {
  SmallTmpfs disk;
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    std::function<std::expected<std::string, std::string>(const fs::path&)> read;
  } cases[] = {
      {"no free descriptor", [](const fs::path& file) { write_bytes(file, kept); },
       [](const fs::path& file) {
         DescriptorHog hog;
         return kept_machine_id(file);
       }},
      {"a folder where the file belongs", [](const fs::path& file) { fs::create_directories(file / "inside"); },
       [](const fs::path& file) { return kept_machine_id(file); }},
  };
  for (const auto& c : cases) {
    const fs::path file = disk.root() / c.name / "machine-id";
    c.place(file);
    const std::string before = read_bytes(file);
    auto id = c.read(file);
    EXPECT_FALSE(id) << c.name << ": answered " << *id;
    EXPECT_EQ(read_bytes(file), before) << c.name;
    EXPECT_EQ(fs::is_directory(file), before.empty()) << c.name;
  }
}

TEST(KeptMachineId, OnlyAMissingFileGivesANewIdAndOnlyOnceItIsKept) {
  SmallTmpfs disk;
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  const fs::path file = disk.root() / "ids" / "machine-id";
  // An id that cannot be kept would be another one at the next start.
  for (const auto& c : kestro::testing::refusals_of(disk)) {
    c.refuse();
    auto id = kept_machine_id(file);
    c.recover();
    EXPECT_FALSE(id) << c.name << ": answered " << *id;
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }
  auto first = kept_machine_id(file);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(read_bytes(file), *first + "\n");
  auto again = kept_machine_id(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
}

// The system's own id is passed over only where its file is not there: one
// that cannot be read now is an error of this attempt, never a reason to use
// (or make) another id.
TEST(SystemMachineId, OnlyAMissingFileIsPassedOver) {
  kestro::testing::TempFolder folder;
  const fs::path first = folder.path() / "etc-machine-id", second = folder.path() / "dbus-machine-id";
  struct Case {
    const char* name;
    std::function<void()> place;
    std::function<std::expected<std::string, std::string>()> read;
    std::optional<std::string> id;  // none: an error
  } cases[] = {
      {"the first file's id", [&] { write_bytes(first, "aaaa\n"), write_bytes(second, "bbbb\n"); },
       [&] { return system_machine_id({first, second}); }, "aaaa"},
      {"the first file missing", [&] { write_bytes(second, "bbbb\n"); },
       [&] { return system_machine_id({first, second}); }, "bbbb"},
      {"neither file there", [] {}, [&] { return system_machine_id({first, second}); }, ""},
      {"a folder where the first file belongs", [&] { fs::create_directories(first), write_bytes(second, "bbbb\n"); },
       [&] { return system_machine_id({first, second}); }, std::nullopt},
      {"no free descriptor", [&] { write_bytes(first, "aaaa\n"); },
       [&] {
         DescriptorHog hog;
         return system_machine_id({first, second});
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(first);
    fs::remove_all(second);
    c.place();
    auto id = c.read();
    if (c.id) {
      ASSERT_TRUE(id) << c.name << ": " << id.error();
      EXPECT_EQ(*id, *c.id) << c.name;
    } else {
      EXPECT_FALSE(id) << c.name << ": answered " << *id;
    }
  }
}

}  // namespace
}  // namespace kestro::platform
