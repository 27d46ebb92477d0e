// Who a process runs as, named as the Windows tools name a user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::platform {

// What the tools print for a process whose user they cannot tell.
inline constexpr std::string_view unknown_account = "N/A";

struct AccountEntry {
  std::string name;
  std::filesystem::path home;
};

// The password database's entry of `uid`, when it has one.
std::optional<AccountEntry> account_entry(std::uint32_t uid);

// The name of `uid`, or the number as text when the database does not know it.
std::string account_name(std::uint32_t uid);

// The account we run as, from the effective uid: the environment's USER can
// name anybody.
std::string own_account();

}  // namespace kestro::platform
