// The processes of this system as the Windows tools describe them: an image
// name (the executable's file name), its path and its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string image;                        // "kestro.exe"; the kernel's name when the executable is hidden
  std::optional<std::string> executable;    // absolute path, when we may read it
  std::optional<std::string> command_line;  // arguments joined by blanks; none for kernel threads
  std::string session = "0";
  std::uint64_t rss_kib = 0;
};

// Every process we can see, by ascending id.
std::vector<ProcessEntry> list_processes();

// The parent of process `pid`; none when it is gone or hidden from us.
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

// Whether `pid` is a child of `ancestor`, or a child of one, and so on.
bool descends_from(std::uint32_t pid, std::uint32_t ancestor);

}  // namespace kestro::platform
