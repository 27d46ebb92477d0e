// The per-user runtime folder, where the single-instance lock and socket
// live. Every start of one user must find the same folder, or two copies
// run and fight over the fixed ports; and only a folder that no one else
// may write to is trusted with the socket, or another user could stand in
// for the running copy.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro::platform {

// The folders tried, in this order.
struct RuntimeCandidates {
  std::optional<std::string> named;     // XDG_RUNTIME_DIR as set, if it is
  std::filesystem::path session;        // the session's folder (/run/user/<uid>)
  std::filesystem::path temp_fallback;  // made when missing (<temp>/kestro-runtime-<uid>)

  static RuntimeCandidates from_environment();
};

struct RuntimeFolder {
  std::filesystem::path path;
  // Why the folders before it were passed over, one text each, for the log.
  std::vector<std::string> passed_over;
};

// The first usable candidate. The named and the session folder are taken
// only as they stand: an existing folder of this user that group and others
// cannot write to. The fallback is made 0700 when missing; one that is a link
// or another user's is refused, never taken over. Each must leave room for
// `deepest` below it in a socket address (107 bytes of the path's UTF-8 form,
// so a CJK character counts three). A text with every reason when none serves.
std::expected<RuntimeFolder, std::string> choose_runtime_folder(const std::filesystem::path& deepest,
                                                                const RuntimeCandidates& candidates =
                                                                    RuntimeCandidates::from_environment());

}  // namespace kestro::platform
