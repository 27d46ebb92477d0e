/*
 * Builds a ZIP archive in a single forward pass. Each entry is compressed in memory first, so its
 * sizes and checksum are known when its local header is written and no seeking back is needed. The
 * emit step records where each entry starts, and the central directory is later built from those
 * same records. The end record comes last and tells readers where that directory begins. Errors
 * travel back as text, and a failed call may leave a partial file behind.
 */
#include "compressed_zip_writer.hpp"

#include <fstream>
#include <set>

#include <zlib.h>
#include <zstd.h>

#include "util/zip_reader.hpp"

namespace kestro::bench {
namespace {

// The levels the usual command-line tools default to.
constexpr int deflate_level = 6;
constexpr int zstd_level = 3;

// 2024-06-01 12:00:00 in MS-DOS form.
constexpr std::uint16_t dos_time = 12 << 11;
// The year counts from 1980 in the top seven bits, then four bits of month and five of day: 44, 6
// and 1 give 0x58C1.
constexpr std::uint16_t dos_date = ((2024 - 1980) << 9) | (6 << 5) | 1;
// Bit 11 of the general purpose flags, which declares the entry name to be UTF-8.
constexpr std::uint16_t utf8_names = 0x0800;
constexpr std::uint16_t made_on_unix = 3 << 8;

// ZIP numbers are little-endian, so the low byte goes first on a host of either byte order: 0x0800
// becomes 00 08.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

std::expected<std::string, std::string> deflated(const std::string& data) {
  z_stream stream{};
  // Negative window bits select raw Deflate without the zlib header and trailer, which is the form
  // a ZIP entry holds.
  if (deflateInit2(&stream, deflate_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(std::string("deflateInit2 failed"));
  // With room for the worst case, a single deflate call with Z_FINISH can complete the stream; a
  // result other than Z_STREAM_END is therefore an error.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::unexpected("deflate failed (" + std::to_string(rc) + ")");
  return out;
}

std::expected<std::string, std::string> zstd_compressed(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), zstd_level);
  if (ZSTD_isError(n)) return std::unexpected(std::string("ZSTD_compress: ") + ZSTD_getErrorName(n));
  // Cuts the worst-case buffer down to the bytes produced, since the caller takes the compressed
  // size from the string's length.
  out.resize(n);
  return out;
}

// Carries one entry's values from its local header to its central one, which must agree. The
// defaults suit a folder: stored, with no data and a zero CRC.
struct Entry {
  std::string name;
  std::uint16_t method = util::zip_method_stored;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t uncompressed = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t offset = 0;
};

// The format stores ten times the version, so 63 means 6.3 and 20 means 2.0.
std::uint16_t version_needed(std::uint16_t method) { return method == util::zip_method_zstd ? 63 : 20; }

void put_local_header(std::string& out, const Entry& e) {
  put32(out, 0x04034b50);
  put16(out, version_needed(e.method));
  put16(out, utf8_names);
  put16(out, e.method);
  put16(out, dos_time);
  put16(out, dos_date);
  put32(out, e.crc);
  put32(out, e.compressed);
  put32(out, e.uncompressed);
  put16(out, static_cast<std::uint16_t>(e.name.size()));
  put16(out, 0);
  out += e.name;
}

void put_central_header(std::string& out, const Entry& e) {
  put32(out, 0x02014b50);
  // The high byte names the system whose attribute layout applies, here Unix, so readers take the
  // mode from the upper half of the external attributes.
  put16(out, made_on_unix | 63);
  put16(out, version_needed(e.method));
  put16(out, utf8_names);
  put16(out, e.method);
  put16(out, dos_time);
  put16(out, dos_date);
  put32(out, e.crc);
  put32(out, e.compressed);
  put32(out, e.uncompressed);
  put16(out, static_cast<std::uint16_t>(e.name.size()));
  put16(out, 0);  // extra
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, e.external_attributes);
  put32(out, e.offset);
  out += e.name;
}

// Every parent folder of every file, each once, in the order first needed.
std::vector<std::string> folders_of(const std::vector<PayloadFile>& files) {
  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (const auto& f : files) {
    // Cuts after each slash, so "a/b/c.txt" yields "a/" and then "a/b/". The kept trailing slash
    // is what marks a ZIP entry as a folder.
    for (auto slash = f.name.find('/'); slash != std::string::npos; slash = f.name.find('/', slash + 1)) {
      std::string folder = f.name.substr(0, slash + 1);
      if (seen.insert(folder).second) folders.push_back(std::move(folder));
    }
  }
  return folders;
}

}  // namespace

std::expected<std::uint64_t, std::string> write_compressed_zip(const std::filesystem::path& path,
                                                               const std::vector<PayloadFile>& files,
                                                               std::uint16_t method) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot create " + path.string());

  std::string head;
  std::vector<Entry> entries;
  std::uint64_t written = 0;
  auto emit = [&](Entry entry, const std::string& data) -> std::expected<void, std::string> {
    // Checked before the narrowing below, so an entry's offset always fits its 32-bit field.
    if (written > 0xFFFF'0000ull) return std::unexpected(std::string("the archive would need ZIP64"));
    entry.offset = static_cast<std::uint32_t>(written);
    head.clear();
    put_local_header(head, entry);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    written += head.size() + data.size();
    entries.push_back(std::move(entry));
    return {};
  };

  for (const auto& folder : folders_of(files)) {
    // The upper 16 bits hold the Unix mode, a directory with 0755, and 0x10 is the MS-DOS
    // directory flag; together they make 0x41ED0010.
    Entry e{.name = folder, .external_attributes = (0040755u << 16) | 0x10};
    if (auto put = emit(std::move(e), {}); !put) return std::unexpected(put.error());
  }
  for (const auto& file : files) {
    // The method must be Deflate or Zstandard: whatever is not Zstandard gets deflated, while the
    // header records the number passed in.
    auto packed = method == util::zip_method_zstd ? zstd_compressed(file.data) : deflated(file.data);
    if (!packed) return std::unexpected(packed.error());
    // The CRC covers the uncompressed bytes, which readers check after unpacking. The mode bits
    // are joined with the regular-file type, so 0644 becomes 0x81A40000.
    Entry e{.name = file.name,
            .method = method,
            .crc = static_cast<std::uint32_t>(
                crc32(0, reinterpret_cast<const Bytef*>(file.data.data()), static_cast<uInt>(file.data.size()))),
            .compressed = static_cast<std::uint32_t>(packed->size()),
            .uncompressed = static_cast<std::uint32_t>(file.data.size()),
            .external_attributes = (0100000u | file.unix_mode) << 16};
    if (auto put = emit(std::move(e), *packed); !put) return std::unexpected(put.error());
  }

  if (entries.size() > 0xFFFF) return std::unexpected(std::string("the archive would need ZIP64"));
  std::string central;
  for (const auto& e : entries) put_central_header(central, e);
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint16_t>(entries.size()));
  put16(end, static_cast<std::uint16_t>(entries.size()));
  put32(end, static_cast<std::uint32_t>(central.size()));
  // written still counts only the local entries, which makes it the offset of the central
  // directory that follows them.
  put32(end, static_cast<std::uint32_t>(written));
  put16(end, 0);
  out.write(central.data(), static_cast<std::streamsize>(central.size()));
  out.write(end.data(), static_cast<std::streamsize>(end.size()));
  out.close();
  // Stream errors stick, so one check after close covers the earlier writes and the final flush.
  if (!out) return std::unexpected("cannot write " + path.string());
  return written + central.size() + end.size();
}

}  // namespace kestro::bench
