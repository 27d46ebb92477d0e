/*
 * Looks a uid up in the password database, and gives the number as text where no name is found.
 */
#include "platform/accounts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kestro::platform {

std::optional<AccountEntry> account_entry(std::uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small: it doubles, 16384 to 32768 and so on, until the entry
  // fits or 1 MiB has been tried.
  while (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found) return std::nullopt;
  // The fields point into buffer, so they are copied before it goes.
  return AccountEntry{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

std::string account_name(std::uint32_t uid) {
  if (auto entry = account_entry(uid); entry && !entry->name.empty()) return entry->name;
  return std::to_string(uid);
}

std::string own_account() { return account_name(static_cast<std::uint32_t>(::geteuid())); }

}  // namespace kestro::platform
