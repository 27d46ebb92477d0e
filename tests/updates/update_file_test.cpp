#include <gtest/gtest.h>

#include <fstream>

#include "updates/update_file.hpp"
#include "updates/updates_test_support.hpp"

namespace kestro::updates {
namespace {

namespace fs = std::filesystem;

// Two checks at once: each writes its file, then records it under the lock.
// Whichever records first must not delete the file the other is about to
// record, whatever the order.
TEST(UpdateFile, ACheckRecordingItsFileKeepsTheOneAnotherCheckIsSaving) {
  struct Case {
    const char* name;
    bool first_records_first;
  } cases[] = {{"the earlier save records first", true}, {"the later save records first", false}};
  for (const auto& c : cases) {
    kestro::testing::TempFolder temp;
    auto folder = private_update_folder(temp.path());
    ASSERT_TRUE(folder) << folder.error();
    const fs::path stale = update_file_in(*folder, "1000");
    std::ofstream(stale) << "left by an earlier run";
    const fs::path a = update_file_in(*folder, "2000"), b = update_file_in(*folder, "2001");
    ASSERT_TRUE(write_update_file(a, "a"));
    ASSERT_TRUE(write_update_file(b, "b"));
    const fs::path first = c.first_records_first ? a : b, second = c.first_records_first ? b : a;

    keep_only_update_file(first);
    EXPECT_TRUE(fs::exists(second)) << c.name << ": still being saved";
    EXPECT_FALSE(fs::exists(stale)) << c.name;
    keep_only_update_file(second);
    EXPECT_TRUE(fs::exists(second)) << c.name << ": the recorded file";
    EXPECT_FALSE(fs::exists(first)) << c.name;
  }
}

}  // namespace
}  // namespace kestro::updates
