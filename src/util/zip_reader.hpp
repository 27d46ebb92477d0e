// Reading ZIP archives that arrive from outside (the agent service's archive,
// skill archives). Such an archive is untrusted input: every entry must name a
// path inside the destination, its data must decode to exactly the recorded
// size and CRC-32, and a broken entry must never leave a torn file behind.
//
// Methods: stored, Deflate, bzip2 and Zstandard; ZIP64 archives are read.
// Entries are streamed, so memory use does not grow with the entry size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::util {

inline constexpr std::uint16_t zip_method_stored = 0;
inline constexpr std::uint16_t zip_method_deflate = 8;
inline constexpr std::uint16_t zip_method_bzip2 = 12;
inline constexpr std::uint16_t zip_method_zstd = 93;

struct ZipEntry {
  // UTF-8 when the entry says so (flag bit 11), else decoded from code page
  // 437; separators are kept as written.
  std::string name;
  // The name as a relative path below the destination: components joined by
  // '/', "." and ".." resolved, or none when the name is not safely enclosed
  // (see zip_enclosed_path). An empty text names the destination itself.
  std::optional<std::string> enclosed_path;
  // The name ends with '/' or '\'.
  bool is_dir = false;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  // Permission bits (at most 0777) of a file or folder recorded on Unix;
  // none for archives made elsewhere and for links and special files.
  std::optional<std::uint32_t> unix_permissions;
  // Recorded on Unix as a symbolic link: the entry's data is the link's target.
  bool is_link = false;
  std::uint64_t local_header_offset = 0;

  bool encrypted() const { return (flags & 0x0001) != 0; }
};

// The enclosed-name rule: `name` is usable as a relative path when it holds no
// NUL, has no drive, share or device prefix, does not start at a root, and no
// ".." climbs above the start. Both '/' and '\' separate components. Returns
// the normalised '/'-joined path, or none.
std::optional<std::string> zip_enclosed_path(std::string_view name);

// Which step of opening or unpacking failed, so that callers can word their
// own message around `cause`.
enum class ZipStep {
  open_file,       // the archive file cannot be opened (system error)
  read_directory,  // the file is no readable ZIP archive (reader error)
  open_entry,      // an entry cannot be opened: encrypted, unknown method, damaged header
  create_folder,   // a folder entry's folder cannot be created (system error)
  create_parent,   // a file entry's parent folders cannot be created (system error)
  create_file,     // the output file cannot be created or put in place (system error)
  write_file,      // decoding the entry (CRC-32 included) or writing its bytes failed
  too_large,       // the archive passes a limit of ZipUnpackOptions; nothing was written
};

struct ZipError {
  ZipStep step = ZipStep::read_directory;
  std::string entry_name;  // the entry's name as written; empty for the archive steps
  std::string cause;       // the reader's or the system's description
};

// What extract_all may do, beyond writing enclosed entries.
struct ZipUnpackOptions {
  // Recorded permission bits are not applied: files are 0644, folders 0777,
  // both before the umask. With this set, a file also gets the execute bits
  // that the archive records for it, and no other recorded bit (set-id,
  // sticky and write bits never come from it).
  bool execute_bits = false;
  // Entries recorded as symbolic links become links, made after every other
  // entry, when the way they lead stays inside the destination. That is
  // judged before anything is written, on the archive's own record (its
  // links followed as it records them, nothing on disk): any other link
  // refuses the archive (step create_file), and so does an entry of any kind
  // whose path passes through a link entry (step create_parent), which would
  // be made where that link leads. Without it a link entry is written as a
  // file holding its target.
  bool enclosed_links = false;
  // Refused before anything is written: an archive with more entries, or
  // whose entries together unpack to more bytes. The reader never decodes an
  // entry past its recorded size, so the recorded sizes bound what is written.
  std::uint64_t max_entries = UINT64_MAX;
  std::uint64_t max_total_size = UINT64_MAX;
};

struct ZipArchiveFile;  // the shared, read-only archive descriptor

// The uncompressed bytes of one entry. Reading ends (0 bytes) only after the
// whole entry decoded to its recorded size and CRC-32; anything else is an
// error. Independent of the ZipArchive's lifetime.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills the front of `buffer` (which must not be empty) and says how much.
  std::expected<std::size_t, std::string> read(std::span<char> buffer);

 private:
  friend class ZipArchive;
  struct State;
  explicit ZipEntryReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ZipArchive {
 public:
  // Opens the file and reads its central directory (once). Errors: step
  // open_file with the system's text, or read_directory with the reader's.
  static std::expected<ZipArchive, ZipError> open(const std::filesystem::path& path);

  // In the order of the central directory.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Checks the entry (not encrypted, a known method, a sound local header) and
  // starts decoding it. The error text is the reader's description.
  std::expected<ZipEntryReader, std::string> open_entry(std::size_t index) const;

  // Writes entry `index` to `dest_file` whose folder must exist: a folder
  // entry creates the folder, a file entry goes through a temp file and a
  // rename, so `dest_file` holds either its old content or the whole entry.
  std::expected<void, ZipError> extract_entry(std::size_t index, const std::filesystem::path& dest_file) const;

  // Unpacks every entry in directory order below `dest_folder`, creating it and
  // missing parents as needed (an archive without usable entries creates
  // nothing). Each entry is opened first; one without an enclosed path is
  // then skipped silently. Modes as `options` says; the umask applies. An
  // archive over a limit of `options` fails before
  // anything is created (step too_large). Stops at the first failure; earlier entries stay,
  // and the failed one leaves no file of its own. What it wrote is on disk
  // when it succeeds.
  std::expected<void, ZipError> extract_all(const std::filesystem::path& dest_folder,
                                            const ZipUnpackOptions& options = {}) const;

 private:
  ZipArchive() = default;
  // Where entry `index`'s data starts, after the checks of open_entry.
  std::expected<std::uint64_t, std::string> data_offset(std::size_t index) const;
  std::expected<ZipEntryReader, std::string> reader_at(std::size_t index, std::uint64_t data_offset) const;

  std::shared_ptr<const ZipArchiveFile> file_;
  std::vector<ZipEntry> entries_;
  std::uint64_t data_end_ = 0;  // entries' data lies before the central directory
};

}  // namespace kestro::util
