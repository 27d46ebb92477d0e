/*
 * Reads ZIP archives and unpacks them. Opening finds the central directory from the end of the
 * file and parses it into the entry list. Access to an entry's data goes through data_offset(),
 * which checks the entry against its local header; reader_at() joins that offset to a decoder, and
 * read() then hands out bytes while it tracks size and CRC-32. Unpacking a whole archive checks
 * the limits, judges the links if they are wanted, writes folders and files, makes the links last
 * and flushes once. The open descriptor is shared by the archive and its readers.
 */
#include "util/zip_reader.hpp"

#define ZLIB_CONST
#include <bzlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/file_io.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace kestro::util {

// Owns the archive's descriptor. The archive and its entry readers hold it through a shared_ptr,
// so a reader keeps working after the archive object is gone, and the last holder closes the file.
// Copying is deleted because two owners would close the same descriptor number twice.
struct ZipArchiveFile {
  int fd = -1;
  std::uint64_t size = 0;
  explicit ZipArchiveFile(int f) : fd(f) {}
  ZipArchiveFile(const ZipArchiveFile&) = delete;
  ZipArchiveFile& operator=(const ZipArchiveFile&) = delete;
  ~ZipArchiveFile() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_record_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_record_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;

constexpr std::size_t end_record_size = 22;
// The comment's length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557
// bytes before the end of the file. find_directory() need not look further back.
constexpr std::size_t max_comment_size = 0xFFFF;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_record_size = 56;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t local_header_size = 30;
constexpr std::uint16_t zip64_extra_id = 0x0001;
constexpr unsigned unix_host = 3;

// Large enough that syscalls do not dominate, small enough that a dozen
// concurrent unpacks cost nothing worth mentioning.
constexpr std::size_t io_chunk = 64 * 1024;
constexpr std::size_t write_chunk = 256 * 1024;
// Entries up to this size (compressed and unpacked) are decoded whole, in
// one call, from and into buffers that one unpack reuses: the streaming
// decoders spend much of their time on their own bookkeeping. Larger ones
// are streamed, so memory stays bounded whatever the archive holds.
constexpr std::uint64_t whole_entry_limit = 32 * 1024 * 1024;

// Continues a running CRC-32 that starts from 0. State::read() feeds it piece by piece and
// WholeEntryDecoder passes an entry at once; the same bytes give the same value either way.
std::uint32_t crc_of(std::uint32_t crc, const void* data, std::size_t n) {
  return libdeflate_crc32(crc, data, n);
}

// Little-endian fields of a record held in memory; callers check bounds first.
struct Fields {
  // Borrowed, not owned: the buffer must outlive this view. Values are put together byte by byte,
  // so neither the pointer's alignment nor the host's byte order matters; 50 4B 03 04 reads as
  // 0x04034b50.
  const unsigned char* p;
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8)); }
  std::uint32_t u32(std::size_t at) const {
    // Each byte is widened to unsigned before its shift; a byte of 0x80 or more, promoted to int
    // and shifted by 24, would not fit an int.
    return static_cast<std::uint32_t>(p[at]) | (static_cast<std::uint32_t>(p[at + 1]) << 8) |
           (static_cast<std::uint32_t>(p[at + 2]) << 16) | (static_cast<std::uint32_t>(p[at + 3]) << 24);
  }
  std::uint64_t u64(std::size_t at) const {
    return static_cast<std::uint64_t>(u32(at)) | (static_cast<std::uint64_t>(u32(at + 4)) << 32);
  }
};

// Reads exactly n bytes or fails; n = 0 succeeds without a system call. pread() takes its own
// offset and leaves the file position alone, so readers sharing the descriptor do not disturb one
// another. A short read is continued from done.
std::expected<void, std::string> read_at(const ZipArchiveFile& file, void* buf, std::size_t n, std::uint64_t offset) {
  auto* out = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(file.fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // The size was taken when the archive was opened; a shorter file now
    // means someone truncated it underneath us.
    if (got == 0) return std::unexpected(std::string("the archive file ends early"));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// Codes that are errno values go through errno_text(), so a folder that cannot be made is worded
// like a failed open() or write(). Other categories bring their own message.
std::string system_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return errno_text(ec.value());
  return ec.message();
}

// ---- names -----------------------------------------------------------------

constexpr std::array<char16_t, 128> cp437_upper = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Adds one code point in the shortest UTF-8 form. U+00E9 takes the second branch and becomes C3
// A9; U+2500 takes the third and becomes E2 94 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string cp437_to_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    // The cast to unsigned comes first: where char is signed, a byte of 0x80 or more would be
    // negative and pass for ASCII in the comparison below. ASCII bytes stand for themselves, and
    // the upper half indexes the table from 0.
    auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{cp437_upper[b - 0x80]});
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The upper byte of made_by names the system that wrote the entry; only for Unix do the upper 16
// bits of the attributes count as a file mode. Attributes of 0x81ED0000 give mode 0100755, a
// regular file, and so permissions 0755. A mode without permission bits counts as not recorded.
std::optional<std::uint32_t> unix_permissions_of(std::uint16_t made_by, std::uint32_t external_attributes) {
  if ((made_by >> 8) != unix_host) return std::nullopt;
  const std::uint32_t mode = external_attributes >> 16;
  const std::uint32_t type = mode & 0170000;
  const std::uint32_t permissions = mode & 0777;
  // Set-id and sticky bits are dropped on purpose: an unpacked file must not
  // gain privileges from an archive.
  if (permissions == 0) return std::nullopt;
  if (type == 0 || type == 0100000 || type == 0040000) return permissions;
  return std::nullopt;  // links and special files are written as plain files
}

std::string method_text(std::uint16_t method) {
  switch (method) {
    case 1: return "1 (Shrink)";
    case 6: return "6 (Implode)";
    case 9: return "9 (Deflate64)";
    case 14: return "14 (LZMA)";
    case 20: return "20 (early Zstandard)";
    case 95: return "95 (XZ)";
    case 98: return "98 (PPMd)";
    default: return std::to_string(method);
  }
}

// ---- decoders --------------------------------------------------------------

class Decoder {
 public:
  // What one decode() call did. Taking input without giving output is normal, for instance while a
  // header is read, and consumed may be less than was offered: the caller presents the rest again.
  // A step that moves neither count and is not finished is an error to State::read().
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool finished = false;  // the compressed stream ended
  };
  virtual ~Decoder() = default;
  // `last_input` says that `in` holds the last of the compressed bytes.
  virtual std::expected<Step, std::string> decode(std::span<const char> in, std::span<char> out, bool last_input) = 0;
};

// zlib and libbz2 count in unsigned int, which may be narrower than size_t. A longer span is cut
// to the largest value they can take, and the rest waits for a later call, since Step reports what
// was really used.
template <class T>
T clamp_to(std::size_t n) {
  return static_cast<T>(std::min<std::size_t>(n, std::numeric_limits<T>::max()));
}

class StoredDecoder final : public Decoder {
 public:
  std::expected<Step, std::string> decode(std::span<const char> in, std::span<char> out, bool last_input) override {
    const std::size_t n = std::min(in.size(), out.size());
    if (n > 0) std::memcpy(out.data(), in.data(), n);
    // Finished once the last input has been copied whole. An empty entry therefore ends on its
    // first call with nothing copied, and an output span smaller than the input leaves the
    // remainder for the next call.
    return Step{n, n, last_input && n == in.size()};
  }
};

class InflateDecoder final : public Decoder {
 public:
  static std::expected<std::unique_ptr<Decoder>, std::string> make() {
    auto d = std::unique_ptr<InflateDecoder>(new InflateDecoder);
    // Negative window bits: ZIP stores raw Deflate data without a zlib header.
    if (int rc = inflateInit2(&d->stream_, -MAX_WBITS); rc != Z_OK)
      return std::unexpected(fmt::format("cannot start Deflate decoding (zlib error {})", rc));
    // Set only after inflateInit2() succeeded, so the destructor does not end a stream that was
    // never started when the early return above destroys the object.
    d->ready_ = true;
    return d;
  }
  ~InflateDecoder() override {
    if (ready_) inflateEnd(&stream_);
  }

  std::expected<Step, std::string> decode(std::span<const char> in, std::span<char> out, bool) override {
    stream_.next_in = reinterpret_cast<const Bytef*>(in.data());
    stream_.avail_in = clamp_to<uInt>(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = clamp_to<uInt>(out.size());
    // inflate() counts both fields down, and the differences make the step. They are noted after
    // clamping, since the spans themselves may be larger: 65536 bytes offered with 1000 left over
    // means 64536 consumed.
    const uInt in_before = stream_.avail_in;
    const uInt out_before = stream_.avail_out;
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    Step step{in_before - stream_.avail_in, out_before - stream_.avail_out, rc == Z_STREAM_END};
    switch (rc) {
      case Z_OK:
      case Z_STREAM_END:
      case Z_BUF_ERROR:  // no progress possible; the caller decides what that means
        return step;
      case Z_MEM_ERROR: return std::unexpected(std::string("out of memory while decoding Deflate data"));
      case Z_NEED_DICT:
      case Z_DATA_ERROR:
        return std::unexpected(stream_.msg ? fmt::format("the Deflate data is damaged ({})", stream_.msg)
                                           : std::string("the Deflate data is damaged"));
      default: return std::unexpected(fmt::format("Deflate decoding failed (zlib error {})", rc));
    }
  }

 private:
  InflateDecoder() = default;
  // Zeroed, so zlib uses its default allocator. zlib's state keeps a pointer back to this struct,
  // so the decoder must stay at one address; make() builds it on the heap and only the owning
  // pointer moves.
  z_stream stream_{};
  bool ready_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  static std::expected<std::unique_ptr<Decoder>, std::string> make() {
    auto d = std::unique_ptr<Bzip2Decoder>(new Bzip2Decoder);
    // The two zeros ask for no diagnostic output and for the normal algorithm, which is faster
    // than the low-memory one.
    if (int rc = BZ2_bzDecompressInit(&d->stream_, 0, 0); rc != BZ_OK)
      return std::unexpected(fmt::format("cannot start bzip2 decoding (error {})", rc));
    d->ready_ = true;
    return d;
  }
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
  }

  std::expected<Step, std::string> decode(std::span<const char> in, std::span<char> out, bool) override {
    // libbz2 never writes through next_in; its type just predates const.
    stream_.next_in = const_cast<char*>(in.data());
    stream_.avail_in = clamp_to<unsigned>(in.size());
    stream_.next_out = out.data();
    stream_.avail_out = clamp_to<unsigned>(out.size());
    const unsigned in_before = stream_.avail_in;
    const unsigned out_before = stream_.avail_out;
    // libbz2 answers BZ_OK even when it could neither take input nor give output. Such a step has
    // both counts at 0, and State::read() decides from that whether the data ended early or is
    // damaged.
    const int rc = BZ2_bzDecompress(&stream_);
    Step step{in_before - stream_.avail_in, out_before - stream_.avail_out, rc == BZ_STREAM_END};
    switch (rc) {
      case BZ_OK:
      case BZ_STREAM_END: return step;
      case BZ_MEM_ERROR: return std::unexpected(std::string("out of memory while decoding bzip2 data"));
      case BZ_DATA_ERROR:
      case BZ_DATA_ERROR_MAGIC: return std::unexpected(std::string("the bzip2 data is damaged"));
      default: return std::unexpected(fmt::format("bzip2 decoding failed (error {})", rc));
    }
  }

 private:
  Bzip2Decoder() = default;
  bz_stream stream_{};
  bool ready_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  static std::expected<std::unique_ptr<Decoder>, std::string> make() {
    auto d = std::unique_ptr<ZstdDecoder>(new ZstdDecoder);
    d->ctx_ = ZSTD_createDCtx();
    if (d->ctx_ == nullptr) return std::unexpected(std::string("cannot start Zstandard decoding (out of memory)"));
    return d;
  }
  // Freeing a null context is allowed, so no flag is needed here for an object whose creation
  // failed.
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }

  std::expected<Step, std::string> decode(std::span<const char> in, std::span<char> out, bool last_input) override {
    // Both positions start at 0 in every call, so afterwards they are this call's consumed and
    // produced counts; the progress within the frame lives in the context.
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(ctx_, &output, &input);
    if (ZSTD_isError(rc))
      return std::unexpected(fmt::format("the Zstandard data is damaged ({})", ZSTD_getErrorName(rc)));
    // 0 means a frame ended and all its output has been handed out. A frame
    // that ends exactly at a block boundary reports this only on a call after
    // the last byte went out, which is why the reader keeps calling with an
    // empty input until the decoder says so. More frames may follow.
    return Step{input.pos, output.pos, rc == 0 && last_input && input.pos == input.size};
  }

 private:
  ZstdDecoder() = default;
  ZSTD_DCtx* ctx_ = nullptr;
};

std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(std::uint16_t method) {
  switch (method) {
    case zip_method_stored: return std::unique_ptr<Decoder>(new StoredDecoder);
    case zip_method_deflate: return InflateDecoder::make();
    case zip_method_bzip2: return Bzip2Decoder::make();
    case zip_method_zstd: return ZstdDecoder::make();
    default: return std::unexpected(fmt::format("compression method {} is not supported", method_text(method)));
  }
}

// Must name the same methods as make_decoder(). data_offset() asks here first, so a decoder added
// only there would never be reached, and a method added only here would fail later, when its
// reader is made.
bool method_supported(std::uint16_t method) {
  return method == zip_method_stored || method == zip_method_deflate || method == zip_method_bzip2 ||
         method == zip_method_zstd;
}

// ---- central directory -----------------------------------------------------

struct DirectoryBounds {
  // The order of the fields matters: find_directory() fills them by position as count, offset,
  // size, while the records on disk keep the size before the offset.
  std::uint64_t entry_count = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Locates the end record, takes the wider ZIP64 values if their locator stands directly before it,
// and then checks the result. What it returns is in range: the directory ends before the records
// that describe it, and the count is one that its size can hold. open() relies on this when it
// allocates and reads.
std::expected<DirectoryBounds, std::string> find_directory(const ZipArchiveFile& file) {
  if (file.size < end_record_size) return std::unexpected(std::string("not a ZIP archive (the file is too short)"));

  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file.size, end_record_size + max_comment_size));
  const std::uint64_t tail_offset = file.size - tail_size;
  std::vector<unsigned char> tail(tail_size);
  if (auto r = read_at(file, tail.data(), tail.size(), tail_offset); !r) return std::unexpected(r.error());

  // Scan backwards: the comment may contain anything, but the record nearest
  // the end whose comment fits the file is the real one.
  std::optional<std::size_t> found;
  // The test-then-decrement lets the unsigned index reach 0 and still end the loop. In a 100-byte
  // file without a comment pos starts at 78, and 78 + 22 + 0 = 100 fits, so the first try
  // succeeds. Signature bytes within a comment are passed over when the length read behind them
  // would run past the file.
  for (std::size_t pos = tail_size - end_record_size + 1; pos-- > 0;) {
    Fields f{tail.data() + pos};
    if (f.u32(0) == end_record_signature && pos + end_record_size + f.u16(20) <= tail_size) {
      found = pos;
      break;
    }
  }
  if (!found) return std::unexpected(std::string("not a ZIP archive (no end of central directory record)"));

  const std::uint64_t end_record_offset = tail_offset + *found;
  Fields end{tail.data() + *found};
  std::uint64_t this_disk = end.u16(4);
  std::uint64_t directory_disk = end.u16(6);
  std::uint64_t entries_on_disk = end.u16(8);
  DirectoryBounds bounds{end.u16(10), end.u32(16), end.u32(12)};
  std::uint64_t directory_limit = end_record_offset;
  bool several_disks = false;

  // The locator has a fixed place, the 20 bytes directly before the end record. With fewer bytes
  // there the archive can have none, and the subtraction below would wrap.
  if (end_record_offset >= zip64_locator_size) {
    unsigned char locator[zip64_locator_size];
    const std::uint64_t locator_offset = end_record_offset - zip64_locator_size;
    if (auto r = read_at(file, locator, sizeof locator, locator_offset); !r) return std::unexpected(r.error());
    Fields loc{locator};
    if (loc.u32(0) == zip64_locator_signature) {
      const std::uint64_t record_offset = loc.u64(8);
      // The first comparison keeps the subtraction in the second from wrapping. The record needs
      // 56 bytes before the locator, so with a locator at 1000 it may start at 944 at the latest.
      if (record_offset > locator_offset || locator_offset - record_offset < zip64_end_record_size)
        return std::unexpected(std::string("the ZIP64 end of central directory record lies outside the file"));
      unsigned char record[zip64_end_record_size];
      if (auto r = read_at(file, record, sizeof record, record_offset); !r) return std::unexpected(r.error());
      Fields z{record};
      if (z.u32(0) != zip64_end_record_signature)
        return std::unexpected(std::string("the ZIP64 end of central directory record is damaged"));
      // These replace the narrow fields read above, which may be all ones in a ZIP64 archive. The
      // directory must then end before this record rather than before the end record, hence the
      // new limit.
      this_disk = z.u32(16);
      directory_disk = z.u32(20);
      entries_on_disk = z.u64(24);
      bounds = {z.u64(32), z.u64(48), z.u64(40)};
      directory_limit = record_offset;
      several_disks = loc.u32(16) > 1;
    }
  }

  // In a one-file archive both disk numbers are 0 and the entries on this disk are all the
  // entries. This waits until the ZIP64 values are in, because the narrow ones may be mere
  // markers.
  if (several_disks || this_disk != 0 || directory_disk != 0 || entries_on_disk != bounds.entry_count)
    return std::unexpected(std::string("archives split into several parts are not supported"));
  // Written as a subtraction because offset + size could overflow with values from a damaged
  // record; the first comparison makes sure that the subtraction itself cannot wrap.
  if (bounds.offset > directory_limit || bounds.size > directory_limit - bounds.offset)
    return std::unexpected(
        std::string("the central directory lies outside the file (the archive is truncated or damaged)"));
  // An entry takes at least 46 bytes, so a directory of 460 bytes holds 10 at most. Without this,
  // parse_directory() would reserve memory for whatever count the record claims.
  if (bounds.entry_count > bounds.size / central_header_size)
    return std::unexpected(fmt::format("the central directory is damaged (it records {} entries in {} bytes)",
                                       bounds.entry_count, bounds.size));
  return bounds;
}

// Fills the fields that ZIP64 moved into the extra field (those recorded as
// all ones), in the order the format fixes.
bool apply_zip64_extra(std::span<const unsigned char> extra, ZipEntry& e, bool need_size, bool need_compressed,
                       bool need_offset) {
  // The extra field is a row of blocks, each with a 16-bit id, a 16-bit length and that many
  // bytes. Foreign blocks are stepped over; a block that runs past the field ends the search,
  // which then counts as a missing ZIP64 block.
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    Fields h{extra.data() + at};
    const std::uint16_t id = h.u16(0);
    const std::size_t len = h.u16(2);
    if (at + 4 + len > extra.size()) break;
    if (id == zip64_extra_id) {
      Fields v{extra.data() + at + 4};
      std::size_t pos = 0;
      // Reads the next 8 bytes of the block and moves on. Only values marked all ones are present,
      // so an entry that needs just its offset finds it in the first 8 bytes, not the third. A
      // block too short for a needed value gives false.
      auto take = [&](std::uint64_t& field) {
        if (pos + 8 > len) return false;
        field = v.u64(pos);
        pos += 8;
        return true;
      };
      return (!need_size || take(e.uncompressed_size)) && (!need_compressed || take(e.compressed_size)) &&
             (!need_offset || take(e.local_header_offset));
    }
    at += 4 + len;
  }
  return false;
}

// Walks count records, one behind the other. The full length of a record is checked before at
// moves past it, so at never exceeds dir.size() and the subtractions cannot wrap. One bad record
// refuses the whole directory; bytes after the last counted record are not looked at.
std::expected<std::vector<ZipEntry>, std::string> parse_directory(std::span<const unsigned char> dir,
                                                                  std::uint64_t count) {
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto damaged = [&] { return std::unexpected(fmt::format("the central directory is damaged (at entry {})", i)); };
    if (dir.size() - at < central_header_size) return damaged();
    Fields h{dir.data() + at};
    if (h.u32(0) != central_header_signature) return damaged();
    const std::size_t name_len = h.u16(28);
    const std::size_t extra_len = h.u16(30);
    const std::size_t comment_len = h.u16(32);
    // The three lengths are 16-bit fields, so their sum stays below 200000 and cannot overflow.
    if (dir.size() - at - central_header_size < name_len + extra_len + comment_len) return damaged();

    const auto raw_name =
        std::string_view(reinterpret_cast<const char*>(dir.data() + at + central_header_size), name_len);
    ZipEntry e;
    e.flags = h.u16(8);
    e.method = h.u16(10);
    e.crc32 = h.u32(16);
    e.compressed_size = h.u32(20);
    e.uncompressed_size = h.u32(24);
    e.local_header_offset = h.u32(42);
    // Bit 11 of the flags marks a UTF-8 name; without it the bytes are read as code page 437.
    // Either way the result is valid UTF-8, and the enclosed path is worked out from this text,
    // not from the raw bytes.
    e.name = (e.flags & 0x0800) != 0 ? lossy_utf8(raw_name) : cp437_to_utf8(raw_name);
    e.enclosed_path = zip_enclosed_path(e.name);
    // A trailing separator alone makes an entry a folder; the recorded attributes are not asked. A
    // backslash counts too, as zip_enclosed_path() splits at both kinds.
    e.is_dir = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    e.unix_permissions = unix_permissions_of(h.u16(4), h.u32(38));
    // Octal 0120000 is the Unix file type of a symbolic link. unix_permissions_of() gives nothing
    // for that type, so the type has to be kept here separately.
    e.is_link = (h.u16(4) >> 8) == unix_host && ((h.u32(38) >> 16) & 0170000) == 0120000;

    constexpr std::uint32_t all_ones = 0xFFFFFFFF;
    // All ones in a 32-bit field says that the real value stands in the ZIP64 extra field. All
    // three marks are taken before apply_zip64_extra() overwrites the fields they are read from.
    const bool need_size = e.uncompressed_size == all_ones;
    const bool need_compressed = e.compressed_size == all_ones;
    const bool need_offset = e.local_header_offset == all_ones;
    if (need_size || need_compressed || need_offset) {
      auto extra = dir.subspan(at + central_header_size + name_len, extra_len);
      if (!apply_zip64_extra(extra, e, need_size, need_compressed, need_offset))
        return std::unexpected(fmt::format("the central directory is damaged (entry {} lacks its ZIP64 sizes)", i));
    }
    entries.push_back(std::move(e));
    at += central_header_size + name_len + extra_len + comment_len;
  }
  return entries;
}

// ---- writing files ---------------------------------------------------------

std::string temp_name() {
  // Eight random bytes make 16 hex digits, so unpacks running side by side in one folder do not
  // meet on a name. Should it happen, O_EXCL in fill_through_temp() makes it an error instead of a
  // shared file.
  std::uint64_t suffix = 0;
  const std::string bytes = random_bytes(sizeof suffix);
  std::memcpy(&suffix, bytes.data(), sizeof suffix);
  return fmt::format(".zip-part-{:016x}", suffix);
}

ZipError error_at(ZipStep step, const ZipEntry& e, std::string cause) {
  return ZipError{step, e.name, std::move(cause)};
}

// write() may accept fewer bytes than offered, so the loop goes on behind those taken. After an
// error some bytes may already be in the file; place_file() and fill_through_temp() remove it.
std::expected<void, std::string> write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Fills an open output file; the error is a write_file cause.
using FileFiller = std::function<std::expected<void, std::string>(int fd)>;

// Builds the content beside dest and swaps it in with a rename, so dest holds either its old
// content or the complete new one. The temp file lies in the same folder because a rename cannot
// cross file systems.
std::expected<void, ZipError> fill_through_temp(const ZipEntry& e, const fs::path& dest, mode_t mode,
                                                const FileFiller& fill) {
  struct stat st {};
  // A folder at dest is refused here, before any data is decoded, rather than by the rename at the
  // end. lstat() does not follow links, so a link to a folder is not taken for one; the rename
  // replaces the link itself.
  if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(error_at(ZipStep::create_file, e, errno_text(EISDIR)));
  const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  const fs::path temp = folder / temp_name();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(error_at(ZipStep::create_file, e, errno_text(errno)));
  // The cause is passed in as text, so errno has been read before close() and unlink() can change
  // it. A descriptor of -1 means that closing was already tried.
  auto fail = [&](ZipStep step, std::string cause) -> std::expected<void, ZipError> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(error_at(step, e, std::move(cause)));
  };
  if (auto filled = fill(fd); !filled) return fail(ZipStep::write_file, filled.error());
  // Some file systems report a failed write only at close, so the rename waits for its result. The
  // exchange marks the descriptor as gone, so fail() does not close it a second time.
  if (::close(std::exchange(fd, -1)) != 0) return fail(ZipStep::write_file, errno_text(errno));
  if (::rename(temp.c_str(), dest.c_str()) != 0) return fail(ZipStep::create_file, errno_text(errno));
  return {};
}

// Writes the file at `dest`, so a failure at any point leaves `dest` as it
// was. A new file is made in place (one syscall fewer per entry, and a failed
// one is removed again); an existing one is replaced through a temp file and
// a rename.
std::expected<void, ZipError> place_file(const ZipEntry& e, const fs::path& dest, mode_t mode, bool new_in_place,
                                         const FileFiller& fill) {
  if (!new_in_place) return fill_through_temp(e, dest, mode, fill);
  // O_EXCL guarantees that the file is this call's own, which is what permits removing it below.
  // Anything already at the path, a link included, gives EEXIST and takes the temp route; fill has
  // not run by then, which matters because a streamed reader cannot start over.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (errno == EEXIST) return fill_through_temp(e, dest, mode, fill);
    return std::unexpected(error_at(ZipStep::create_file, e, errno_text(errno)));
  }
  auto filled = fill(fd);
  // errno is kept at once, since unlink() may overwrite it. If both filling and closing failed,
  // the filling error is the one reported.
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (!filled || closed != 0) {
    ::unlink(dest.c_str());
    return std::unexpected(error_at(ZipStep::write_file, e, filled ? errno_text(closed) : filled.error()));
  }
  return {};
}

// Copies the reader's output to the descriptor until read() answers 0, which it does only after
// size and CRC-32 have matched. The reader is held by reference, so it must outlive the returned
// function, and as it cannot rewind, the function is good for one run.
FileFiller streamed(ZipEntryReader& reader) {
  return [&reader](int fd) -> std::expected<void, std::string> {
    auto buf = std::make_unique_for_overwrite<char[]>(write_chunk);
    for (;;) {
      auto n = reader.read(std::span<char>(buf.get(), write_chunk));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      if (auto w = write_all(fd, buf.get(), *n); !w) return w;
    }
  };
}

// A link entry waiting to be made once every file is in place.
struct PendingLink {
  // Index into the archive's entry list, so an error can name the entry.
  std::size_t index;
  fs::path path;
  std::string target;
};

constexpr std::size_t max_link_target = 4096;

// The target a link entry records: a relative path of reasonable length.
std::expected<std::string, ZipError> link_target(const ZipArchive& archive, std::size_t index, const ZipEntry& e) {
  // The recorded size is checked before anything is allocated from it. Zero is refused too, since
  // an empty target cannot be made into a link.
  if (e.uncompressed_size == 0 || e.uncompressed_size > max_link_target)
    return std::unexpected(error_at(ZipStep::create_file, e, "the link has no usable target"));
  auto reader = archive.open_entry(index);
  if (!reader) return std::unexpected(error_at(ZipStep::open_entry, e, reader.error()));
  std::string target(static_cast<std::size_t>(e.uncompressed_size), '\0');
  std::size_t have = 0;
  for (;;) {
    std::span<char> room(target.data() + have, target.size() - have);
    char spare;
    // Once the target is full, a spare byte is still asked for. That lets the reader reach the end
    // of the stream and compare the CRC-32, which it may not have done when the last wanted byte
    // came out.
    auto n = room.empty() ? reader->read(std::span<char>(&spare, 1)) : reader->read(room);
    if (!n) return std::unexpected(error_at(ZipStep::write_file, e, n.error()));
    if (*n == 0) break;
    if (room.empty()) return std::unexpected(error_at(ZipStep::write_file, e, "the link is longer than recorded"));
    have += *n;
  }
  // A NUL would cut the target short when symlink() takes it as a C string, and a leading slash
  // makes it absolute. Targets that climb with ".." pass here and are left to
  // resolve_in_archive().
  if (have != target.size() || target.find('\0') != std::string::npos || target.front() == '/')
    return std::unexpected(error_at(ZipStep::create_file, e, "the link to " + target + " leads outside the archive's folder"));
  return target;
}

// How many links one link's way may pass through, as the system allows.
constexpr int max_link_hops = 40;

// The archive's links by the path each one is made at below the destination.
using LinkTargets = std::unordered_map<std::string, std::string>;

// Where `target`, a link's text in folder `at` (components below the
// destination), leads when the archive's own links along the way are
// followed as the archive records them; nothing on disk is looked at. None
// when the way climbs above the destination or goes round.
std::optional<std::vector<std::string>> resolve_in_archive(std::vector<std::string> at, std::string_view target,
                                                           const LinkTargets& links, int& hops) {
  if (target.starts_with('/')) return std::nullopt;
  std::size_t from = 0;
  // A link in folder a with target "../c" drops a and ends at c. With "../../c" the second ".."
  // finds no component left and the answer is none. At the last part cut equals the size, so from
  // moves one past it and the loop ends.
  while (from <= target.size()) {
    const std::size_t cut = std::min(target.find('/', from), target.size());
    const std::string_view part = target.substr(from, cut - from);
    from = cut + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    std::string joined;
    // Rebuilds the path in the form of the map's keys: components joined by single slashes, none
    // in front.
    for (const auto& component : at) joined += (joined.empty() ? "" : "/") + component;
    const auto link = links.find(joined);
    if (link == links.end()) continue;
    // hops is shared by the whole recursion, so it bounds both the links followed in total and the
    // depth of the calls. Two links that point at each other run it up to 41 and are refused.
    if (++hops > max_link_hops) return std::nullopt;
    // A link's target counts from the folder that holds the link, so the link's own name comes off
    // before its target is followed. The remaining parts of the outer target then continue from
    // where the link led.
    at.pop_back();
    auto through = resolve_in_archive(std::move(at), link->second, links, hops);
    if (!through) return std::nullopt;
    at = std::move(*through);
  }
  return at;
}

// Every link of the archive, judged before anything is written: an entry
// whose path passes through a link would be made where that link leads, so
// it refuses the archive; so does a link whose way leads out of the
// destination. Answers the links to make once the files are in place.
std::expected<std::vector<PendingLink>, ZipError> judge_links(const ZipArchive& archive,
                                                              const std::vector<ZipEntry>& entries,
                                                              const fs::path& dest_folder) {
  // Works in three passes: collect the links, test the entry paths against them, then follow each
  // link's target. The map must be complete before the second pass, because an entry may pass
  // through a link that is listed after it.
  std::vector<PendingLink> pending;
  LinkTargets targets;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    // Leaves out what extract_all() will not make as a link: folders, names without an enclosed
    // path, and names that reduce to the destination itself.
    if (!e.is_link || e.is_dir || !e.enclosed_path || e.enclosed_path->empty()) continue;
    auto target = link_target(archive, i, e);
    if (!target) return std::unexpected(target.error());
    targets.emplace(*e.enclosed_path, *target);
    pending.push_back({i, dest_folder / *e.enclosed_path, std::move(*target)});
  }
  if (pending.empty()) return pending;
  for (const ZipEntry& e : entries) {
    if (!e.enclosed_path) continue;
    const std::string& path = *e.enclosed_path;
    // Tests each proper parent of the path: for "a/b/c.txt" these are "a" and "a/b". The full path
    // is not tested, or every link would be refused for its own name.
    for (std::size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1))
      if (targets.contains(path.substr(0, cut)))
        return std::unexpected(error_at(ZipStep::create_parent, e, "the path passes through the link " + path.substr(0, cut)));
  }
  for (const PendingLink& link : pending) {
    const std::string& path = *entries[link.index].enclosed_path;
    std::vector<std::string> folder;
    // Collects the components before the last slash, the folder the target counts from: "a/b/link"
    // gives a and b, and "link" gives an empty list, the destination itself.
    for (std::size_t from = 0, cut; (cut = path.find('/', from)) != std::string::npos; from = cut + 1)
      folder.push_back(path.substr(from, cut - from));
    int hops = 0;
    if (!resolve_in_archive(std::move(folder), link.target, targets, hops))
      return std::unexpected(error_at(ZipStep::create_file, entries[link.index],
                                      "the link to " + link.target + " leads outside the archive's folder"));
  }
  return pending;
}

// Never group- or world-writable, whatever the umask: the files come from outside.
mode_t file_mode(const ZipEntry& e, const ZipUnpackOptions& options) {
  // From the archive only execute bits can be added: 0777 and 0755 both give 0755, 0700 gives 0744
  // and 0600 stays at 0644. The umask may take away more when the file is created.
  mode_t mode = 0644;
  if (options.execute_bits && e.unix_permissions) mode |= static_cast<mode_t>(*e.unix_permissions & 0111);
  return mode;
}

// Grows to the largest entry decoded whole; never shrinks, never zero-fills.
struct Scratch {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  // Growing throws the old content away, and pointers handed out before are no longer valid. The
  // bytes are uninitialised, so only what a decoder has written may be read.
  char* at_least(std::size_t n) {
    if (n > capacity) {
      data = std::make_unique_for_overwrite<char[]>(n);
      capacity = n;
    }
    return data.get();
  }
};

// Decodes entries small enough in one call each, reusing its buffers and
// decoder states from entry to entry.
class WholeEntryDecoder {
 public:
  WholeEntryDecoder() = default;
  WholeEntryDecoder(const WholeEntryDecoder&) = delete;
  WholeEntryDecoder& operator=(const WholeEntryDecoder&) = delete;
  ~WholeEntryDecoder() {
    if (deflate_) libdeflate_free_decompressor(deflate_);
    ZSTD_freeDCtx(zstd_);
  }

  // Both sizes count, because a small compressed entry may unpack to a very large one. bzip2
  // entries always take the streaming way.
  static bool suits(const ZipEntry& e) {
    return (e.method == zip_method_stored || e.method == zip_method_deflate || e.method == zip_method_zstd) &&
           e.uncompressed_size <= whole_entry_limit && e.compressed_size <= whole_entry_limit;
  }

  // The entry's bytes when they decode to exactly the recorded size and
  // CRC-32. None for anything else: the streaming reader then finds out and
  // words what is wrong, as it does for every entry it reads.
  std::optional<std::span<const char>> decode(const ZipArchiveFile& file, std::uint64_t data_offset,
                                              const ZipEntry& e) {
    // suits() must have accepted the entry: its limit keeps these casts and the buffers small. The
    // offset must come from data_offset(). The returned span points into output_ and holds only
    // until the next call.
    const auto size = static_cast<std::size_t>(e.uncompressed_size);
    const auto packed = static_cast<std::size_t>(e.compressed_size);
    // Asking for at least one byte gives an empty entry a real pointer instead of the null of a
    // buffer not yet used.
    char* out = output_.at_least(std::max<std::size_t>(size, 1));
    if (e.method == zip_method_stored) {
      // Stored data is read straight into the output buffer, by its unpacked size. That is right
      // because data_offset() has refused stored entries whose two sizes differ.
      if (!read_at(file, out, size, data_offset)) return std::nullopt;
    } else {
      char* in = input_.at_least(std::max<std::size_t>(packed, 1));
      if (!read_at(file, in, packed, data_offset)) return std::nullopt;
      if (e.method == zip_method_deflate) {
        if (!deflate_ && !(deflate_ = libdeflate_alloc_decompressor())) return std::nullopt;
        std::size_t produced = 0;
        // When given a place for the produced count, libdeflate also reports success for output
        // shorter than the buffer, so the size is compared as well.
        if (libdeflate_deflate_decompress(deflate_, in, packed, out, size, &produced) != LIBDEFLATE_SUCCESS ||
            produced != size)
          return std::nullopt;
      } else {
        // The context is made for the first Zstandard entry and kept for later ones. If it cannot
        // be made, the entry falls back to the streaming reader.
        if (!zstd_ && !(zstd_ = ZSTD_createDCtx())) return std::nullopt;
        const std::size_t produced = ZSTD_decompressDCtx(zstd_, out, size, in, packed);
        if (ZSTD_isError(produced) || produced != size) return std::nullopt;
      }
    }
    if (crc_of(0, out, size) != e.crc32) return std::nullopt;
    return std::span<const char>(out, size);
  }

 private:
  Scratch input_, output_;
  libdeflate_decompressor* deflate_ = nullptr;
  ZSTD_DCtx* zstd_ = nullptr;
};

// Adding up recorded sizes must not wrap round to a small total that would pass the limit. A sum
// too large for 64 bits stays at UINT64_MAX instead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

// ---- enclosed names --------------------------------------------------------

std::optional<std::string> zip_enclosed_path(std::string_view name) {
  // A NUL would end the name early once it is passed to a system call as a C string, so the file
  // made would not be the one judged here.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // A drive ("C:", "C:\") prefix; shares and device paths ("\\server\share",
  // "\\?\C:", "\\.\COM1") start with a separator and count as rooted.
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return std::nullopt;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;

  // Resolves the name as text, without asking the disk: "a/./b/../c.txt" becomes "a/c.txt". A name
  // such as "a/.." leaves no parts and gives an empty path, which stands for the destination
  // folder itself and is not the same as none.
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const std::size_t cut = name.find_first_of("/\\");
    const std::string_view part = name.substr(0, cut);
    name.remove_prefix(cut == std::string_view::npos ? name.size() : cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Tested at each step, not on the final result: "a/../../a/b" is refused although it would
      // name something below a folder again.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out.append(part);
  }
  return out;
}

// ---- entry reader ----------------------------------------------------------

struct ZipEntryReader::State {
  std::shared_ptr<const ZipArchiveFile> file;
  std::unique_ptr<Decoder> decoder;
  std::uint64_t next_offset = 0;  // of the compressed bytes not read yet
  // unread counts down as next_offset moves up by the same amount. At 0 the last compressed bytes
  // are in input, which is what the decoder is told as last_input.
  std::uint64_t unread = 0;       // compressed bytes not read yet
  std::uint64_t expected_size = 0;
  std::uint32_t expected_crc = 0;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  std::vector<char> input;  // sized to the entry: small entries are the common case
  std::size_t input_pos = 0;
  std::size_t input_len = 0;
  bool done = false;
  std::optional<std::string> failure;  // sticky: a broken stream stays broken

  std::expected<std::size_t, std::string> fail(std::string text) {
    failure = text;
    return std::unexpected(std::move(text));
  }

  // Returns the number of bytes decoded; 0 means that the entry ended and matched its recorded
  // size and CRC-32. Bytes are handed out before that check, so a caller must discard what it
  // received if a later call fails. An empty buffer is refused unless the entry is already done,
  // as 0 would look like the end.
  std::expected<std::size_t, std::string> read(std::span<char> out) {
    if (failure) return std::unexpected(*failure);
    if (done) return 0;
    if (out.empty()) return std::unexpected(std::string("no room to read into"));
    for (;;) {
      // Refills only when the buffer is used up, so input the decoder left behind is not
      // overwritten.
      if (input_pos == input_len && unread > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(unread, input.size()));
        if (auto r = read_at(*file, input.data(), n, next_offset); !r) return fail(r.error());
        input_pos = 0;
        input_len = n;
        next_offset += n;
        unread -= n;
      }
      // One byte beyond the recorded size is enough to notice a longer
      // stream; decoding further would only let a hostile entry fill a disk.
      std::span<char> room = out;
      // Cannot wrap: producing more than expected_size fails below, and that failure is kept. With
      // 10 bytes expected and none produced, a large buffer is cut to 11; after all 10 have come
      // out, one byte of room remains, so the decoder can still be called to find its end mark.
      const std::uint64_t left = expected_size - produced;
      if (left < room.size() - 1) room = room.first(static_cast<std::size_t>(left) + 1);

      const auto in = std::span<const char>(input.data() + input_pos, input_len - input_pos);
      auto step = decoder->decode(in, room, unread == 0);
      if (!step) return fail(step.error());
      input_pos += step->consumed;
      if (step->produced > 0) {
        crc = crc_of(crc, room.data(), step->produced);
        produced += step->produced;
      }
      if (produced > expected_size) return fail("the entry's data is longer than its recorded size");
      // Size first, then CRC-32: with bytes missing the checksum would differ too, and the shorter
      // size tells more about the cause.
      if (step->finished) {
        if (produced != expected_size)
          return fail(fmt::format("the entry's data is shorter than its recorded size ({} of {} bytes)", produced,
                                  expected_size));
        if (crc != expected_crc)
          return fail(fmt::format("CRC-32 mismatch (recorded {:08x}, data has {:08x}): the entry is damaged",
                                  expected_crc, crc));
        done = true;
        // This may be 0, for an empty entry or when only the end mark was left, and the caller
        // then sees the end at once. Otherwise the last bytes go out now and the next call answers
        // 0.
        return step->produced;
      }
      if (step->produced > 0) return step->produced;
      // Input taken without output, such as a header, goes round the loop again. If nothing moved
      // at all, another round would not help: with no input left the stream was cut short, and
      // with input left the decoder is stuck on it.
      if (step->consumed == 0) {
        return fail(input_pos == input_len && unread == 0 ? "the compressed data ends early"
                                                          : "the compressed data is damaged");
      }
    }
  }
};

// The constructor, moves and destructor are defined here because State is complete only in this
// file, and unique_ptr needs the full type to destroy it.
ZipEntryReader::ZipEntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

// A moved-from reader has no state left and must not be read.
std::expected<std::size_t, std::string> ZipEntryReader::read(std::span<char> buffer) { return state_->read(buffer); }

// ---- archive ---------------------------------------------------------------

std::expected<ZipArchive, ZipError> ZipArchive::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ZipError{ZipStep::open_file, {}, errno_text(errno)});
  // From here the shared object owns the descriptor, so the returns below close it.
  auto file = std::make_shared<ZipArchiveFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(ZipError{ZipStep::open_file, {}, errno_text(errno)});
  if (S_ISDIR(st.st_mode)) return std::unexpected(ZipError{ZipStep::open_file, {}, errno_text(EISDIR)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ZipError{ZipStep::read_directory, {}, "not a regular file"});
  file->size = static_cast<std::uint64_t>(st.st_size);

  auto bounds = find_directory(*file);
  if (!bounds) return std::unexpected(ZipError{ZipStep::read_directory, {}, bounds.error()});
  std::vector<unsigned char> dir(static_cast<std::size_t>(bounds->size));
  if (auto r = read_at(*file, dir.data(), dir.size(), bounds->offset); !r)
    return std::unexpected(ZipError{ZipStep::read_directory, {}, r.error()});
  auto entries = parse_directory(dir, bounds->entry_count);
  if (!entries) return std::unexpected(ZipError{ZipStep::read_directory, {}, entries.error()});

  ZipArchive archive;
  archive.file_ = std::move(file);
  archive.entries_ = std::move(*entries);
  // Local headers and entry data must end where the central directory begins; data_offset() checks
  // entries against this limit.
  archive.data_end_ = bounds->offset;
  return archive;
}

// Gives the file offset of an entry's first compressed byte after all checks that need no
// decoding. reader_at() and WholeEntryDecoder::decode() rely on them: the index exists, the method
// can be decoded, and the compressed bytes lie between the local header and the central directory.
std::expected<std::uint64_t, std::string> ZipArchive::data_offset(std::size_t index) const {
  if (index >= entries_.size()) return std::unexpected(fmt::format("the archive has no entry {}", index));
  const ZipEntry& e = entries_[index];
  if (e.encrypted())
    return std::unexpected(fmt::format("\"{}\" is encrypted; encrypted entries are not supported", e.name));
  if (!method_supported(e.method))
    return std::unexpected(
        fmt::format("\"{}\" uses compression method {}, which is not supported", e.name, method_text(e.method)));

  if (e.local_header_offset > data_end_ || data_end_ - e.local_header_offset < local_header_size)
    return std::unexpected(fmt::format("the local header of \"{}\" lies outside the archive", e.name));
  unsigned char header[local_header_size];
  if (auto r = read_at(*file_, header, sizeof header, e.local_header_offset); !r) return std::unexpected(r.error());
  Fields h{header};
  if (h.u32(0) != local_header_signature)
    return std::unexpected(fmt::format("the local header of \"{}\" is damaged", e.name));
  // The local header has its own name and extra lengths, which may differ from those in the
  // central directory, so they are read here. A header at 0 with a name of 8 bytes and an extra
  // field of 28 puts the data at 30 + 8 + 28 = 66.
  const std::uint64_t offset = e.local_header_offset + local_header_size + h.u16(26) + h.u16(28);
  if (offset > data_end_ || e.compressed_size > data_end_ - offset)
    return std::unexpected(fmt::format("the data of \"{}\" runs past the end of the archive", e.name));
  if (e.method == zip_method_stored && e.compressed_size != e.uncompressed_size)
    return std::unexpected(fmt::format("\"{}\" is stored, yet its recorded sizes differ", e.name));
  return offset;
}

// index and offset must come from a successful data_offset() call; the index is not checked again.
// The size and CRC-32 to compare with are those of the central directory.
std::expected<ZipEntryReader, std::string> ZipArchive::reader_at(std::size_t index, std::uint64_t offset) const {
  const ZipEntry& e = entries_[index];
  auto decoder = make_decoder(e.method);
  if (!decoder) return std::unexpected(decoder.error());
  auto state = std::make_unique<ZipEntryReader::State>();
  state->file = file_;
  state->decoder = std::move(*decoder);
  state->next_offset = offset;
  state->unread = e.compressed_size;
  state->expected_size = e.uncompressed_size;
  state->expected_crc = e.crc32;
  // An entry without compressed bytes gets an empty buffer. unread is 0 in that case, so
  // State::read() does not try to refill it.
  state->input.resize(static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed_size, io_chunk)));
  return ZipEntryReader(std::move(state));
}

std::expected<ZipEntryReader, std::string> ZipArchive::open_entry(std::size_t index) const {
  auto offset = data_offset(index);
  if (!offset) return std::unexpected(offset.error());
  return reader_at(index, *offset);
}

std::expected<void, ZipError> ZipArchive::extract_entry(std::size_t index,
                                                        const std::filesystem::path& dest_file) const {
  auto reader = open_entry(index);
  const ZipEntry* e = index < entries_.size() ? &entries_[index] : nullptr;
  if (!reader) return std::unexpected(ZipError{ZipStep::open_entry, e ? e->name : std::string(), reader.error()});
  // e is not null here: an index out of range has already made open_entry() fail. Opening the
  // reader first also means that a folder entry with a damaged header is refused.
  if (e->is_dir) {
    std::error_code ec;
    make_private_folders(dest_file, ec);
    if (ec) return std::unexpected(error_at(ZipStep::create_folder, *e, system_text(ec)));
    return {};
  }
  // Passing false goes through a temp file even when dest_file does not exist yet, so a partly
  // written file is not seen under that name.
  return place_file(*e, dest_file, file_mode(*e, {}), false, streamed(*reader));
}

std::expected<void, ZipError> ZipArchive::extract_all(const std::filesystem::path& dest_folder,
                                                      const ZipUnpackOptions& options) const {
  // Both limits are tested before anything is written. After a later failure, what was already
  // unpacked stays in dest_folder for the caller to deal with.
  if (entries_.size() > options.max_entries)
    return std::unexpected(ZipError{ZipStep::too_large, "",
                                    fmt::format("the archive holds {} entries, more than the {} allowed",
                                                entries_.size(), options.max_entries)});
  std::uint64_t total = 0;
  // Recorded sizes are enough for the limit, because both ways of decoding refuse an entry that
  // yields more than its recorded size. Entries that are skipped later count as well.
  for (const ZipEntry& e : entries_) total = saturating_add(total, e.uncompressed_size);
  if (total > options.max_total_size)
    return std::unexpected(ZipError{ZipStep::too_large, "",
                                    fmt::format("the archive unpacks to {} bytes, more than the {} allowed", total,
                                                options.max_total_size)});

  WholeEntryDecoder whole;
  std::unordered_set<std::string> made_folders;  // skips a stat per component for every file of a folder
  auto make_folder = [&](const fs::path& folder, std::error_code& ec) {
    if (made_folders.contains(folder.native())) return;
    make_private_folders(folder, ec);
    // Only a folder that was really made is remembered, so after a failure the set holds nothing
    // that is missing on disk.
    if (!ec) made_folders.insert(folder.native());
  };
  bool wrote = false;
  std::vector<PendingLink> links;
  if (options.enclosed_links) {
    // Runs before the first file is written, so an archive refused for its links leaves nothing
    // behind.
    auto judged = judge_links(*this, entries_, dest_folder);
    if (!judged) return std::unexpected(judged.error());
    links = std::move(*judged);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const ZipEntry& e = entries_[i];
    // Checked before the name is looked at, so that an entry that cannot be
    // read is reported even when its name would have been skipped.
    auto offset = data_offset(i);
    if (!offset) return std::unexpected(error_at(ZipStep::open_entry, e, offset.error()));
    // A name that leads outside the destination is skipped without an error, and the rest of the
    // archive is still unpacked.
    if (!e.enclosed_path) continue;
    const fs::path out = e.enclosed_path->empty() ? dest_folder : dest_folder / *e.enclosed_path;

    std::error_code ec;
    if (e.is_dir) {
      // Recorded folder permissions are not applied: a read-only folder would
      // stop the entries that belong inside it.
      make_folder(out, ec);
      if (ec) return std::unexpected(error_at(ZipStep::create_folder, e, system_text(ec)));
      wrote = true;
      continue;
    }
    // Reached by a name such as "a/..", which has no trailing separator and yet reduces to the
    // destination folder; a file cannot take its place.
    if (e.enclosed_path->empty()) return std::unexpected(error_at(ZipStep::create_file, e, errno_text(EISDIR)));
    if (e.is_link && options.enclosed_links) continue;  // made once the files are in place
    make_folder(out.parent_path(), ec);
    if (ec) return std::unexpected(error_at(ZipStep::create_parent, e, system_text(ec)));
    const mode_t mode = file_mode(e, options);

    std::optional<std::span<const char>> bytes;
    // bytes points into a buffer that the next entry reuses, so it is written out within this
    // round. None, whether the entry is unsuitable or did not decode, leads to the streaming
    // reader below, which starts again from the same offset and words the error.
    if (WholeEntryDecoder::suits(e)) bytes = whole.decode(*file_, *offset, e);
    std::expected<void, ZipError> placed;
    if (bytes) {
      placed = place_file(e, out, mode, true, [&](int fd) { return write_all(fd, bytes->data(), bytes->size()); });
    } else {
      auto reader = reader_at(i, *offset);
      if (!reader) return std::unexpected(error_at(ZipStep::open_entry, e, reader.error()));
      placed = place_file(e, out, mode, true, streamed(*reader));
    }
    if (!placed) return placed;
    wrote = true;
  }
  // Made where the archive says, through no other link (judged above), and
  // after every file, so nothing is written through one.
  for (const PendingLink& link : links) {
    std::error_code ec;
    make_folder(link.path.parent_path(), ec);
    if (ec) return std::unexpected(error_at(ZipStep::create_parent, entries_[link.index], system_text(ec)));
    // symlink() does not replace anything: if a file of the archive or an earlier unpack already
    // holds the path, the call fails and so does the unpack.
    if (::symlink(link.target.c_str(), link.path.c_str()) != 0)
      return std::unexpected(error_at(ZipStep::create_file, entries_[link.index], errno_text(errno)));
    wrote = true;
  }
  // When nothing was written, dest_folder may not even exist, and opening it for the flush would
  // fail.
  if (!wrote) return {};
  // One flush of the file system for the whole archive instead of one per
  // file: the callers unpack into a folder of their own and move it into
  // place only after this returns, so durability is needed only here.
  const int folder = ::open(dest_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(ZipError{ZipStep::write_file, "", errno_text(errno)});
  // Kept before close(), which may change errno.
  const int synced = ::syncfs(folder) == 0 ? 0 : errno;
  ::close(folder);
  if (synced != 0) return std::unexpected(ZipError{ZipStep::write_file, "", errno_text(synced)});
  return {};
}

}  // namespace kestro::util
