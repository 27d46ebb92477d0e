// The processes of this system as the Windows tools describe them: an image
// name (the executable's file name), its path, its command line and its user.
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
  // The user of its effective uid, when it runs in our network namespace;
  // "N/A" when it runs in another one or we may not tell. A process of our
  // name in another namespace serves other ports than ours, so nothing here
  // counts it as one of ours.
  std::string account{"N/A"};
};

// Every process we can see, by ascending id.
std::vector<ProcessEntry> list_processes();

// Process `pid`, when it is there and we can see it.
std::optional<ProcessEntry> process_entry(std::uint32_t pid);

// The parent of process `pid`; none when it is gone or hidden from us.
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

// Whether `pid` is a child of `ancestor`, or a child of one, and so on.
bool descends_from(std::uint32_t pid, std::uint32_t ancestor);

}  // namespace kestro::platform
