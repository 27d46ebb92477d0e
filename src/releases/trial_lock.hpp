// Who is trying a release on trial. The installer holds this lock shared
// from before the switch until its wait for the first start has ended; that
// first start holds it too, from before its single-instance claim until it
// has confirmed itself. A start that can take it for itself alone knows that
// nobody tries the trial any more: only then may it undo or take up one.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestro::releases {

// Beside the state file; never a leftover for the sweep.
inline constexpr const char* trial_lock_file = "release-trial.lock";

class TrialLock {
 public:
  TrialLock() = default;
  TrialLock(TrialLock&& other) noexcept;
  TrialLock& operator=(TrialLock&& other) noexcept;
  TrialLock(const TrialLock&) = delete;
  TrialLock& operator=(const TrialLock&) = delete;
  ~TrialLock();

  // Shared with the other one trying the same trial; waits only while a
  // start holds it alone (it decides over the trial, which takes no time).
  static std::expected<TrialLock, std::string> share(const std::filesystem::path& root);
  // For this process alone, when nobody else holds it; none when someone does
  // or when the file is there but cannot be opened.
  // Where there is no lock file there is no trial to try: free.
  static std::optional<TrialLock> take_if_free(const std::filesystem::path& root);

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  explicit TrialLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Waits until nobody tries a trial below `root`, at most `limit`; answers
// whether that came.
bool wait_until_untried(const std::filesystem::path& root, std::chrono::milliseconds limit);

}  // namespace kestro::releases
