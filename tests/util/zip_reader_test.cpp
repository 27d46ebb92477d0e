/*
 * Exercises the ZIP reader from opening an archive to unpacking it. Test archives are assembled in
 * memory by a small writer, or by a Python script run through the shell, then saved into a
 * temporary folder and opened with ZipArchive::open. Entries are then read through a reader or
 * unpacked to disk, and the resulting folder is turned into a map of names and contents to compare
 * with the expected one. Failures are compared by the step, the entry name and the cause they
 * carry. The Python cases need python3 on the path and the fixture script beside this source.
 */
#include "util/zip_reader.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/file_io.hpp"
#include "util_test_support.hpp"

using namespace kestro::util;
namespace fs = std::filesystem;

namespace {

// ---- data ------------------------------------------------------------------

std::string text_data(std::size_t n) {
  // Whole lines are added until at least n bytes are there, then the excess is cut, so the size is
  // exact. For n = 60 two lines of 33 bytes make 66, and the last 6 go. With n = 0 the loop never
  // runs and the result is empty.
  std::string s;
  for (std::size_t line = 0; s.size() < n; ++line) s += "line " + std::to_string(line) + " of some compressible text\n";
  s.resize(n);
  return s;
}

// The generator is seeded with a fixed value, so two calls with the same size give the same bytes
// and a test can call it again for the expected data. Bytes like these hardly compress, unlike
// those of text_data.
std::string noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// crc32_z takes a size_t length, where the older crc32 takes a 32-bit one. Zero is the starting
// value for a fresh checksum.
std::uint32_t crc_of(const std::string& s) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// ---- a small ZIP writer: it can write what Python's zipfile cannot (Zstandard,
// NUL in names, false CRCs and sizes, raw name bytes) ---------------------------

std::string compress(std::uint16_t method, const std::string& data, bool zstd_without_size) {
  switch (method) {
    case zip_method_deflate: {
      z_stream s{};
      // Negative window bits ask zlib for a raw Deflate stream. ZIP entries hold no zlib header or
      // trailer, so a positive value would produce data that does not belong in an archive.
      EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
      // deflateBound gives room for the worst case, which is what lets a single deflate call with
      // Z_FINISH reach Z_STREAM_END below. The string is cut to the real length afterwards.
      std::string out(deflateBound(&s, data.size()), '\0');
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      s.avail_in = static_cast<uInt>(data.size());
      s.next_out = reinterpret_cast<Bytef*>(out.data());
      s.avail_out = static_cast<uInt>(out.size());
      EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
      out.resize(s.total_out);
      deflateEnd(&s);
      return out;
    }
    case zip_method_bzip2: {
      // Incompressible input grows under bzip2. The library asks for one percent more than the
      // input plus 600 bytes, which also covers empty input.
      std::string out(data.size() + data.size() / 100 + 600, '\0');
      // Goes in as the room available and comes back as the length written, so the string can be
      // trimmed to it.
      auto len = static_cast<unsigned>(out.size());
      EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                         static_cast<unsigned>(data.size()), 1, 0, 0),
                BZ_OK);
      out.resize(len);
      return out;
    }
    case zip_method_zstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      if (!zstd_without_size) {
        std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
        EXPECT_FALSE(ZSTD_isError(n));
        out.resize(n);
        return out;
      }
      // A streaming writer does not know the size up front, so the frame
      // header records none.
      ZSTD_CCtx* ctx = ZSTD_createCCtx();
      ZSTD_inBuffer in{data.data(), data.size(), 0};
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      std::size_t left = 0;
      // With ZSTD_e_end the call returns how many bytes are still to be flushed, so zero means
      // that the frame is complete. An error code is nonzero as well, hence the second condition,
      // without which a failure would loop on.
      do {
        left = ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_end);
        EXPECT_FALSE(ZSTD_isError(left));
      } while (left != 0 && !ZSTD_isError(left));
      ZSTD_freeCCtx(ctx);
      out.resize(o.pos);
      return out;
    }
    default: return data;  // stored, and methods the reader must refuse
  }
}

// Describes one entry for build_zip. Left at their defaults, the fields give a sound stored file.
// The optional ones at the end make the headers or the packed bytes disagree with the data, which
// is how most damaged entries are made.
struct TestEntry {
  std::string name;
  std::string data;
  std::uint16_t method = zip_method_stored;
  std::uint16_t flags = 0;
  // The high byte names the host system, 3 for Unix, and the low byte the ZIP version, 20 for 2.0.
  // The host decides whether the upper half of the external attributes is read as a Unix mode.
  std::uint16_t made_by = (3 << 8) | 20;
  // For Unix entries the file mode sits in the upper 16 bits, so callers write a mode shifted left
  // by 16. Zero records no mode at all.
  std::uint32_t external_attr = 0;
  bool zstd_without_size = false;
  std::optional<std::uint32_t> crc;            // recorded instead of the real CRC-32
  std::optional<std::uint32_t> recorded_size;  // recorded instead of the real size
  std::optional<std::string> payload;          // stored instead of the real compressed bytes
};

// ZIP numbers are little-endian whatever machine runs the test, so the bytes are written one by
// one, low byte first: 0x0021 becomes 21 00.
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
// The low half goes first, so the signature 0x04034b50 comes out as 50 4b 03 04, the letters PK
// followed by 3 and 4. That is the form in which the tests search for it.
void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}
// Overwrites two bytes in place and keeps the length, so offsets found earlier in the same archive
// stay valid. Both at and at + 1 must lie inside the string.
void set16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void set32(std::string& s, std::size_t at, std::uint32_t v) {
  set16(s, at, static_cast<std::uint16_t>(v & 0xFFFF));
  set16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}
// Each byte passes through unsigned char first. Where char is signed, a byte of 0x80 or more would
// otherwise be widened with set upper bits and spoil the other three.
std::uint32_t get32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// Lays out an archive in the standard order: for each entry a local header, its name and its
// packed bytes, then the central directory, then the end record with the comment. The directory
// grows in a string of its own meanwhile, because its records need the local offsets. Counts and
// sizes are cast to the 16 and 32-bit fields, so entries must be small enough for a plain archive
// without ZIP64.
std::string build_zip(const std::vector<TestEntry>& entries, const std::string& comment = {}) {
  std::string out;
  std::string directory;
  for (const auto& e : entries) {
    // A given payload replaces the packed bytes, while the checksum and the size below still
    // describe the data field. The recorded packed size follows the payload, so the archive around
    // it stays well formed.
    const std::string packed = e.payload ? *e.payload : compress(e.method, e.data, e.zstd_without_size);
    const std::uint32_t crc = e.crc.value_or(crc_of(e.data));
    const std::uint32_t size = e.recorded_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    // Taken before the local header is appended, so it is the position of that header, which the
    // directory record must point to.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // The local header and the directory record share this run of 26 bytes in the same order, so
    // one lambda writes both and they cannot drift apart. Tests that patch bytes count on the
    // positions: after the 4-byte signature and the 2-byte made_by, the directory record has its
    // packed size at 20 and its local header offset at 42.
    auto common = [&](std::string& s) {
      put16(s, 20);  // version needed
      put16(s, e.flags);
      put16(s, e.method);
      put16(s, 0);       // time
      put16(s, 0x0021);  // date: 1980-01-01
      put32(s, crc);
      put32(s, static_cast<std::uint32_t>(packed.size()));
      put32(s, size);
      put16(s, static_cast<std::uint16_t>(e.name.size()));
      put16(s, 0);  // extra
    };
    put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += packed;

    put32(directory, 0x02014b50);
    put16(directory, e.made_by);
    common(directory);
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, e.external_attr);
    put32(directory, offset);
    directory += e.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  // This record is 22 bytes long plus the comment. The tests patch it by position: disk number at
  // 4, the two entry counts at 8 and 10, directory offset at 16 and comment length at 20.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, static_cast<std::uint16_t>(comment.size()));
  out += comment;
  return out;
}

// Searches from the back because the end record comes last, so equal bytes inside packed data
// earlier on do not matter. The archive must hold such a record, as those of build_zip do, or the
// position means nothing.
std::size_t end_record_pos(const std::string& zip) { return zip.rfind(std::string("PK\x05\x06", 4)); }
std::size_t directory_pos(const std::string& zip) { return get32(zip, end_record_pos(zip) + 16); }

// ---- files -----------------------------------------------------------------

// Test inputs need no durability; skipping fsync keeps the byte-by-byte
// damage sweep quick.
fs::path save(const fs::path& path, const std::string& bytes) {
  // Truncating matters because tests save one archive after another under the same name, and a
  // longer earlier one would leave its tail behind. The stream closes on return, before the caller
  // opens the path, and returning the path lets a call stand where the path is needed.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << path;
  return path;
}

// Every file and folder below `root` (hidden ones too, so a left-over temp
// file shows), folders as "<dir>".
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing root gives the same empty map as an empty folder. Tests that must tell the two apart
  // ask fs::exists themselves.
  if (!fs::exists(root, ec)) return out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(item.path(), root).string();
    // is_directory follows links, so the second check keeps a link to a folder from being listed
    // as a real one. entries_below is the variant that shows links as such.
    if (item.is_directory() && !item.is_symlink()) {
      out[rel] = "<dir>";
    } else {
      auto content = read_file(item.path());
      out[rel] = content ? *content : "<unreadable>";
    }
  }
  return out;
}

// Prints sizes instead of contents, since the files compared may be large or binary: a failing
// test shows a line such as big.txt (300000 bytes).
std::string describe(const std::map<std::string, std::string>& t) {
  std::string s;
  for (const auto& [k, v] : t) s += "  " + k + " (" + (v == "<dir>" ? v : std::to_string(v.size()) + " bytes") + ")\n";
  return s;
}

// Reads until a read returns zero bytes, which marks the end of the entry. An error drops what was
// gathered before it, so a caller gets the full content or the error. The buffer size sets how the
// output is cut into reads, which tests vary to stop the decoder at different places, and it must
// not be zero.
std::expected<std::string, std::string> read_whole(ZipEntryReader& reader, std::size_t buffer_size) {
  std::string out;
  std::vector<char> buf(buffer_size);
  for (;;) {
    auto n = reader.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Opens and reads in one go. The prefix on an opening error tells it apart from one met while
// reading, which read_whole passes on unchanged.
std::expected<std::string, std::string> read_entry(const ZipArchive& archive, std::size_t index,
                                                   std::size_t buffer_size = 8192) {
  auto reader = archive.open_entry(index);
  if (!reader) return std::unexpected("open: " + reader.error());
  return read_whole(*reader, buffer_size);
}

// Comparing names instead of enum values makes a failed expectation readable. The switch has no
// default, so a compiler can warn when a new step is added to the enum and not here. The final
// return serves values outside the enum.
std::string step_name(ZipStep s) {
  switch (s) {
    case ZipStep::open_file: return "open_file";
    case ZipStep::read_directory: return "read_directory";
    case ZipStep::open_entry: return "open_entry";
    case ZipStep::create_folder: return "create_folder";
    case ZipStep::create_parent: return "create_parent";
    case ZipStep::create_file: return "create_file";
    case ZipStep::write_file: return "write_file";
    case ZipStep::too_large: return "too_large";
  }
  return "?";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs the zipfile-based fixture writer; `recipe` as make_zip.py describes.
bool make_zip_with_python(const nlohmann::json& recipe, const fs::path& work) {
  // The script is found relative to this source file's path as it was compiled, so the source tree
  // must still be there when the test runs.
  const fs::path script = fs::path(__FILE__).parent_path() / "fixtures" / "make_zip.py";
  // The recipe goes through a file in the work folder, and a later call with the same folder
  // replaces it. Single quotes in the command keep spaces in the paths from splitting the
  // arguments.
  const fs::path recipe_file = save(work / "recipe.json", recipe.dump());
  const std::string command = "python3 '" + script.string() + "' '" + recipe_file.string() + "'";
  return std::system(command.c_str()) == 0;
}

// Sets the file creation mask for a scope and puts the old one back, which umask returns when the
// new one is set. The mask belongs to the whole process, so files made by other threads in the
// meantime are affected too.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// lstat looks at a link itself and not at what it points to, so a test can tell a plain file from
// a link. The result holds the type bits as well, and callers mask with 07777 for the permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

}  // namespace

// ---- the enclosed-name rule ---------------------------------------------------

TEST(ZipEnclosedPath, AcceptsOnlyNamesThatStayInside) {
  // An empty path and no path are different answers. The empty one means that the name resolves to
  // the destination itself, as a/.. does, while nullopt means that the name must not be used.
  struct Case {
    std::string name;
    std::optional<std::string> path;
  };
  // Both slashes separate parts, and the parts are resolved one by one. In a/b/../../c the depth
  // goes 1, 2, 1, 0 and then c is added, so c remains. In a/b/../../../c the third step up would
  // go below zero, which refuses the name. A single letter and a colon at the start count as a
  // drive, also without a slash. The strings with a NUL are given explicit lengths, since a plain
  // literal would end at it.
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"a/b/c.txt", "a/b/c.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"a/b\\c.txt", "a/b/c.txt"},
      {"a/../b.txt", "b.txt"},
      {"a\\..\\b.txt", "b.txt"},
      {"./a/b.txt", "a/b.txt"},
      {"a/./b", "a/b"},
      {"a//b", "a/b"},
      {"a/b/../../c", "c"},
      {"dir/", "dir"},
      {"dir\\", "dir"},
      {"a/..", ""},
      {".", ""},
      {"...", "..."},
      {"..a/b..", "..a/b.."},
      {"1:x", "1:x"},    // a digit is no drive letter
      {"ab:c", "ab:c"},  // a colon later in the name is an ordinary character here
      {"x/C:/y", "x/C:/y"},
      {"../b.txt", std::nullopt},
      {"..", std::nullopt},
      {"..\\b.txt", std::nullopt},
      {"a/../../b.txt", std::nullopt},
      {"a\\..\\..\\b.txt", std::nullopt},
      {"a/b/../../../c", std::nullopt},
      {"/b.txt", std::nullopt},
      {"\\b.txt", std::nullopt},
      {"//server/share/b.txt", std::nullopt},
      {"\\\\server\\share\\b.txt", std::nullopt},
      {"\\\\?\\C:\\b.txt", std::nullopt},
      {"\\\\.\\COM1", std::nullopt},
      {"C:b.txt", std::nullopt},
      {"C:/b.txt", std::nullopt},
      {"c:\\b.txt", std::nullopt},
      {"a:b", std::nullopt},
      {std::string("a\0b.txt", 7), std::nullopt},
      {std::string("ok/\0", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zip_enclosed_path(c.name), c.path) << "name: " << c.name;
  }
}

// ---- decoding every method ----------------------------------------------------

TEST(ZipRead, EveryMethodDecodesToTheOriginalBytes) {
  // The size and the kind of data choose the input, and buffer is the number of bytes asked for in
  // each read once the archive object is gone.
  struct Case {
    std::string label;
    std::uint16_t method;
    std::size_t size;
    bool random;
    bool zstd_without_size = false;
    std::size_t buffer = 8192;
  };
  constexpr std::size_t KiB = 1024;
  // Zstandard blocks hold at most 128 KiB, so inputs of exactly 128 or 256 KiB end on a block
  // boundary, where the last output and the end of the frame are easily confused. Sizes of 1 MiB +
  // 7 end off such a boundary, and reads of 1 or 7 bytes stop the decoder in the middle of its
  // output again and again.
  const Case cases[] = {
      {"stored empty", zip_method_stored, 0, false},
      {"stored 1 byte", zip_method_stored, 1, false},
      {"stored 1 MiB + 7 random", zip_method_stored, 1024 * KiB + 7, true},
      {"deflate empty", zip_method_deflate, 0, false},
      {"deflate 1 byte", zip_method_deflate, 1, false},
      {"deflate 128 KiB text", zip_method_deflate, 128 * KiB, false},
      {"deflate 100 KiB text, 7-byte reads", zip_method_deflate, 100 * KiB, false, false, 7},
      {"deflate 1 MiB + 7 random", zip_method_deflate, 1024 * KiB + 7, true},
      {"bzip2 empty", zip_method_bzip2, 0, false},
      {"bzip2 256 KiB text", zip_method_bzip2, 256 * KiB, false},
      {"bzip2 1 MiB + 7 random", zip_method_bzip2, 1024 * KiB + 7, true},
      {"zstd empty", zip_method_zstd, 0, false},
      {"zstd 1 byte", zip_method_zstd, 1, false},
      {"zstd 5000 bytes, 1-byte reads", zip_method_zstd, 5000, false, false, 1},
      {"zstd exactly 128 KiB text", zip_method_zstd, 128 * KiB, false},
      {"zstd exactly 128 KiB random", zip_method_zstd, 128 * KiB, true},
      {"zstd exactly 128 KiB, read 128 KiB at a time", zip_method_zstd, 128 * KiB, true, false, 128 * KiB},
      {"zstd exactly 256 KiB text", zip_method_zstd, 256 * KiB, false},
      {"zstd exactly 256 KiB random", zip_method_zstd, 256 * KiB, true},
      {"zstd exactly 128 KiB, no size in frame", zip_method_zstd, 128 * KiB, true, true},
      {"zstd exactly 256 KiB, no size in frame", zip_method_zstd, 256 * KiB, false, true, 128 * KiB},
      {"zstd 1 MiB + 7 random", zip_method_zstd, 1024 * KiB + 7, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string data = c.random ? noise(c.size) : text_data(c.size);
    TestEntry entry{.name = "payload.bin", .data = data, .method = c.method, .zstd_without_size = c.zstd_without_size};
    const fs::path zip = save(dir.path() / "m.zip", build_zip({entry}));

    // Held in an optional so that it can be destroyed in the middle of the round, while the reader
    // made from it lives on.
    std::optional<ZipArchive> archive;
    {
      auto opened = ZipArchive::open(zip);
      ASSERT_TRUE(opened) << opened.error().cause;
      archive.emplace(std::move(*opened));
    }
    ASSERT_EQ(archive->entries().size(), 1u);
    EXPECT_EQ(archive->entries()[0].method, c.method);
    EXPECT_EQ(archive->entries()[0].uncompressed_size, data.size());
    // Opened before the extraction and read after it, so unpacking the same entry in between must
    // not move this reader's position.
    auto reader = archive->open_entry(0);
    ASSERT_TRUE(reader) << reader.error();

    const fs::path dest = dir.path() / "out";
    fs::remove_all(dest);
    auto extracted = archive->extract_all(dest);
    ASSERT_TRUE(extracted) << extracted.error().cause;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on failure, up to a
    // megabyte each.
    EXPECT_TRUE(*read_file(dest / "payload.bin") == data) << "extracted file differs";

    // A reader keeps its own hold on the file: it stays usable after the
    // archive object is gone.
    archive.reset();
    auto bytes = read_whole(*reader, c.buffer);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), data.size());
    EXPECT_TRUE(*bytes == data) << "read bytes differ";
    // Once ended, it stays ended.
    char one = 0;
    // Comparing the result itself with zero also fails when the read returns an error, so no
    // separate check for success is needed.
    EXPECT_EQ(reader->read({&one, 1}), 0u);
  }
}

// ---- archives of an independent writer -------------------------------------

TEST(ZipRead, ArchivesOfPythonZipfileUnpackCompletely) {
  // Two switches give four archives: streamed entries carry their sizes after the data, and ZIP64
  // ones use the wide size fields.
  struct Case {
    std::string label;
    bool streamed;
    bool zip64;
  };
  const Case cases[] = {
      {"plain", false, false},
      {"streamed with data descriptors", true, false},
      {"ZIP64", false, true},
      {"ZIP64, streamed", true, true},
  };
  TempDir dir;
  const std::string readme = text_data(100'000);
  const std::string tool = noise(70'000);
  const std::string big_text = text_data(300'000);
  const std::string small = "small text\n";
  // Contents reach the script as files because the recipe is JSON, whose strings must be valid
  // UTF-8, and the random bytes of the tool are not.
  save(dir.path() / "readme", readme);
  save(dir.path() / "tool", tool);
  save(dir.path() / "big", big_text);
  save(dir.path() / "small", small);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path zip = dir.path() / "py.zip";
    // The order of the entries matters: the expected list below is matched to the archive by
    // index. The two lists have to be changed together.
    nlohmann::json recipe = {
        {"path", zip.string()},
        {"streamed", c.streamed},
        {"zip64", c.zip64},
        {"entries",
         {
             {{"name", "docs/"}},
             {{"name", "docs/readme.txt"}, {"data_file", (dir.path() / "readme").string()}, {"method", "deflate"}},
             {{"name", "bin/tool"}, {"data_file", (dir.path() / "tool").string()}},
             {{"name", "big.txt"}, {"data_file", (dir.path() / "big").string()}, {"method", "bzip2"}},
             {{"name", "empty.txt"}},
             {{"name", "名前.txt"}, {"data_file", (dir.path() / "small").string()}, {"method", "deflate"}},
         }},
    };
    ASSERT_TRUE(make_zip_with_python(recipe, dir.path()));
    const std::string bytes = *read_file(zip);
    // Looks for the signature of the ZIP64 end record in the raw bytes. Without this a writer that
    // fell back to the plain format would let the ZIP64 cases pass without testing ZIP64.
    EXPECT_EQ(contains(bytes, std::string("PK\x06\x06", 4)), c.zip64) << "the fixture lacks what it claims";

    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error().cause;
    const auto& entries = archive->entries();
    // Must stop the test on a mismatch, since the loop below indexes the six expected rows by the
    // archive's own count.
    ASSERT_EQ(entries.size(), 6u);
    struct Expected {
      std::string name;
      bool is_dir;
      std::uint16_t method;
      std::size_t size;
    };
    const Expected expected[] = {
        {"docs/", true, zip_method_stored, 0},
        {"docs/readme.txt", false, zip_method_deflate, readme.size()},
        {"bin/tool", false, zip_method_stored, tool.size()},
        {"big.txt", false, zip_method_bzip2, big_text.size()},
        {"empty.txt", false, zip_method_stored, 0},
        {"名前.txt", false, zip_method_deflate, small.size()},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].name, expected[i].name);
      EXPECT_EQ(entries[i].enclosed_path, zip_enclosed_path(expected[i].name));
      EXPECT_EQ(entries[i].is_dir, expected[i].is_dir) << expected[i].name;
      EXPECT_EQ(entries[i].method, expected[i].method) << expected[i].name;
      EXPECT_EQ(entries[i].uncompressed_size, expected[i].size) << expected[i].name;
      // Bit 3 of the flags says that checksum and sizes follow the data in a descriptor. It shows
      // that the streamed archives really are of that kind, while the sizes checked above must
      // still be right.
      EXPECT_EQ((entries[i].flags & 0x0008) != 0, c.streamed) << expected[i].name;
    }

    const fs::path dest = dir.path() / "out";
    fs::remove_all(dest);
    auto r = archive->extract_all(dest);
    ASSERT_TRUE(r) << step_name(r.error().step) << " " << r.error().entry_name << ": " << r.error().cause;
    // The archive has an entry for docs/ but none for bin, so that folder has to come from
    // unpacking bin/tool.
    const std::map<std::string, std::string> want = {
        {"docs", "<dir>"},     {"docs/readme.txt", readme}, {"bin", "<dir>"},    {"bin/tool", tool},
        {"big.txt", big_text}, {"empty.txt", ""},           {"名前.txt", small},
    };
    const auto got = tree(dest);
    EXPECT_TRUE(got == want) << describe(got);
  }
}

// ---- damaged entries ----------------------------------------------------------

// A broken entry in the middle: the one before it is written, nothing after it,
// and the file it would have replaced keeps its old content.
TEST(ZipRead, DamagedEntriesFailWithoutTouchingTheirFile) {
  const std::string text = text_data(20'000);
  // Flipping the lowest bit gives a checksum that is certain to differ from the right one, while
  // the packed data stays sound. The error can therefore only show once the data has been decoded.
  auto damaged = [&](std::uint16_t method) {
    return TestEntry{.name = "bad.bin", .data = text, .method = method, .crc = crc_of(text) ^ 1};
  };
  // The data is 20000 bytes long. Recording 19990 makes the output too long and 20010 makes it too
  // short. For a stored entry, 20001 already contradicts the packed size of 20000, so it is
  // refused on opening.
  auto with_size = [&](std::uint16_t method, std::uint32_t size) {
    return TestEntry{.name = "bad.bin", .data = text, .method = method, .recorded_size = size};
  };
  // Keeps the first half of a sound stream. The recorded packed size is that of the half, so the
  // archive around it is consistent and the decoder runs out of input.
  auto cut = [&](std::uint16_t method) {
    const std::string packed = compress(method, text, false);
    return TestEntry{.name = "bad.bin", .data = text, .method = method, .payload = packed.substr(0, packed.size() / 2)};
  };
  auto garbage = [&](std::uint16_t method, std::string payload) {
    return TestEntry{.name = "bad.bin", .data = text, .method = method, .payload = std::move(payload)};
  };
  // Makes entries that are turned away before any data is read, by their method, their flags or
  // their local header. For methods that compress does not know, the data goes in unpacked.
  auto refused = [&](std::string name, std::uint16_t method, std::uint16_t flags) {
    return TestEntry{.name = std::move(name), .data = text, .method = method, .flags = flags};
  };
  using Patch = std::function<void(std::string&)>;
  // A patch, where there is one, changes the finished archive. The cause is a part of the expected
  // message, not the whole of it.
  struct Case {
    std::string label;
    TestEntry bad;
    ZipStep step;
    std::string cause;
    Patch patch = nullptr;
  };
  // Two refused entries also have unsafe names, ../bad.bin and /bad.bin. Unpacking skips such
  // names otherwise, but here it must fail, so an entry that cannot be read is reported before its
  // name is judged. The bzip2 garbage starts with a valid stream header, which moves the failure
  // on to the block data.
  const std::vector<Case> cases = {
      {"CRC mismatch, stored", damaged(zip_method_stored), ZipStep::write_file, "CRC-32 mismatch"},
      {"CRC mismatch, Deflate", damaged(zip_method_deflate), ZipStep::write_file, "CRC-32 mismatch"},
      {"CRC mismatch, bzip2", damaged(zip_method_bzip2), ZipStep::write_file, "CRC-32 mismatch"},
      {"CRC mismatch, Zstandard", damaged(zip_method_zstd), ZipStep::write_file, "CRC-32 mismatch"},
      {"Deflate data longer than recorded", with_size(zip_method_deflate, 19'990), ZipStep::write_file,
       "longer than its recorded size"},
      {"Zstandard data longer than recorded", with_size(zip_method_zstd, 100), ZipStep::write_file,
       "longer than its recorded size"},
      {"Deflate data shorter than recorded", with_size(zip_method_deflate, 20'010), ZipStep::write_file,
       "shorter than its recorded size"},
      {"Deflate stream cut short", cut(zip_method_deflate), ZipStep::write_file, "ends early"},
      {"bzip2 stream cut short", cut(zip_method_bzip2), ZipStep::write_file, "ends early"},
      {"Zstandard stream cut short", cut(zip_method_zstd), ZipStep::write_file, "ends early"},
      {"Deflate garbage", garbage(zip_method_deflate, std::string(300, '\xff')), ZipStep::write_file,
       "Deflate data is damaged"},
      {"bzip2 garbage", garbage(zip_method_bzip2, "BZh9" + noise(300)), ZipStep::write_file, "bzip2 data is damaged"},
      {"Zstandard garbage", garbage(zip_method_zstd, noise(300)), ZipStep::write_file, "Zstandard data is damaged"},
      {"encrypted", refused("bad.bin", zip_method_deflate, 0x0001), ZipStep::open_entry, "encrypted"},
      {"encrypted, unsafe name", refused("../bad.bin", zip_method_deflate, 0x0001), ZipStep::open_entry, "encrypted"},
      {"AES (method 99)", refused("bad.bin", 99, 0x0001), ZipStep::open_entry, "encrypted"},
      {"LZMA", refused("bad.bin", 14, 0), ZipStep::open_entry, "compression method 14 (LZMA)"},
      {"unknown method, rooted name", refused("/bad.bin", 77, 0), ZipStep::open_entry, "compression method 77"},
      {"stored with differing sizes", with_size(zip_method_stored, 20'001), ZipStep::open_entry,
       "recorded sizes differ"},
      {"local header damaged", refused("bad.bin", zip_method_deflate, 0), ZipStep::open_entry,
       "local header of \"bad.bin\" is damaged",
       [](std::string& z) {
         // The first local header lies at position 0, so searching from 1 finds that of the second
         // entry. Changing the last byte of its signature leaves the directory intact: the archive
         // still opens, and the damage shows once the entry is opened.
         const auto second = z.find(std::string("PK\x03\x04", 4), 1);
         z[second + 3] = '\x05';
       }},
      {"local header outside the archive", refused("bad.bin", zip_method_deflate, 0), ZipStep::open_entry,
       "lies outside the archive",
       [](std::string& z) {
         // Starting 4 bytes into the directory skips the first record's signature and finds the
         // second record. Its local header offset, 42 bytes in, is then set far past the end of
         // the file.
         const std::size_t second_central = z.find(std::string("PK\x01\x02", 4), directory_pos(z) + 4);
         set32(z, second_central + 42, 0x7FFFFFF0);
       }},
  };

  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The damaged entry has index 1. first.txt before it must be written, and last.txt after it
    // must not.
    std::string bytes = build_zip({
        {.name = "first.txt", .data = "first", .method = zip_method_deflate},
        c.bad,
        {.name = "last.txt", .data = "last"},
    });
    if (c.patch) c.patch(bytes);
    const fs::path zip = save(dir.path() / "bad.zip", bytes);
    const fs::path dest = dir.path() / "out";
    fs::remove_all(dest);
    fs::create_directories(dest);
    // An old file stands where the damaged entry would go, so the test sees whether a failed write
    // replaces it or cuts it short.
    save(dest / "bad.bin", "old content");

    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error().cause;
    auto r = archive->extract_all(dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(step_name(r.error().step), step_name(c.step));
    EXPECT_EQ(r.error().entry_name, c.bad.name);
    EXPECT_TRUE(contains(r.error().cause, c.cause)) << r.error().cause;
    // The whole folder is compared, so a partly written or temporary file left behind would fail
    // the test as well.
    const std::map<std::string, std::string> want = {{"first.txt", "first"}, {"bad.bin", "old content"}};
    const auto got = tree(dest);
    EXPECT_TRUE(got == want) << describe(got);

    // Reading the entry directly reports the same, and keeps reporting it.
    auto reader = archive->open_entry(1);
    // Entries refused on opening yield no reader, so the checks on reading do not apply to them.
    // The message must be the same one that unpacking gave.
    if (c.step == ZipStep::open_entry) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error(), r.error().cause);
      continue;
    }
    ASSERT_TRUE(reader) << reader.error();
    auto first = read_whole(*reader, 4096);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), r.error().cause);
    char buf[16];
    // Reading on after a failure must give the same error again. A plain end of data here would
    // let a caller take a broken entry for a complete one.
    auto again = reader->read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), first.error());
  }
}

// ---- damaged archives ----------------------------------------------------------

TEST(ZipOpen, DamagedArchivesAreRefusedWithAReason) {
  const std::string base = build_zip({
      {.name = "one.txt", .data = text_data(3000), .method = zip_method_deflate},
      {.name = "two.txt", .data = "two"},
  });
  // Both positions are measured once on the sound archive. The cases below copy it and patch the
  // copy at these places, so the base itself must not change.
  const std::size_t end = end_record_pos(base);
  const std::size_t central = directory_pos(base);
  // Builds the 20-byte ZIP64 locator, which belongs right before the end record and gives the
  // position of the ZIP64 end record. The 64-bit offset is written as two 32-bit halves, the low
  // one first: 0xFFFFFFFF00 becomes 0xFFFFFF00 and 0xFF.
  auto locator = [](std::uint64_t record_offset) {
    std::string s;
    put32(s, 0x07064b50);
    put32(s, 0);
    put32(s, static_cast<std::uint32_t>(record_offset));
    put32(s, static_cast<std::uint32_t>(record_offset >> 32));
    put32(s, 1);
    return s;
  };
  // The bytes come from a function, so each broken archive is built when its turn comes. The
  // lambdas refer to the locals above and must not outlive this test.
  struct Case {
    std::string label;
    std::function<std::string()> bytes;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"empty file", [] { return std::string(); }, "too short"},
      {"not an archive", [] { return text_data(5000); }, "no end of central directory record"},
      {"cut inside the end record", [&] { return base.substr(0, end + 10); }, "no end of central directory record"},
      {"comment longer than the file",
       [&] {
         auto s = base;
         // Offset 20 of the end record is the comment length. With 500 the record would reach past
         // the end of the file, so it is not accepted as an end record and none is found.
         set16(s, end + 20, 500);
         return s;
       },
       "no end of central directory record"},
      {"cut inside the central directory",
       [&] {
         auto s = base;
         // Removing 30 bytes moves the end record forward, while the offset and size it records
         // stay the same. The directory would now overlap the end record, which is how the loss is
         // noticed.
         s.erase(central + 10, 30);
         return s;
       },
       "central directory lies outside the file"},
      {"leading bytes lost", [&] { return base.substr(64); }, "central directory lies outside the file"},
      {"directory offset past the end",
       [&] {
         auto s = base;
         set32(s, end + 16, 0x7FFFFFFF);
         return s;
       },
       "central directory lies outside the file"},
      {"more entries than the directory holds",
       [&] {
         auto s = base;
         // Both counts, the one for this disk and the one for the whole archive, are changed
         // alike. If they differed, the archive could be refused for that reason and not for the
         // missing entries.
         set16(s, end + 8, 900);
         set16(s, end + 10, 900);
         return s;
       },
       "central directory is damaged"},
      {"one entry more than recorded",
       [&] {
         auto s = base;
         // The archive holds two entries. Asking for a third one makes the reader run off the end
         // of the directory by exactly one record.
         set16(s, end + 8, 3);
         set16(s, end + 10, 3);
         return s;
       },
       "central directory is damaged"},
      {"central header signature broken",
       [&] {
         auto s = base;
         s[central + 2] = 'X';
         return s;
       },
       "central directory is damaged (at entry 0)"},
      {"split archive",
       [&] {
         auto s = base;
         // Offset 4 of the end record is the number of this disk. Anything but 0 means that the
         // archive is one part of a split set.
         set16(s, end + 4, 1);
         return s;
       },
       "several parts"},
      {"ZIP64 sizes missing from the extra field",
       [&] {
         auto s = base;
         // A packed size of 0xFFFFFFFF says that the real one is in the ZIP64 extra field. The
         // extra field of this record has length zero, so there is nothing to read it from.
         set32(s, central + 20, 0xFFFFFFFF);
         return s;
       },
       "lacks its ZIP64 sizes"},
      {"ZIP64 locator pointing past the file",
       [&] {
         auto s = base;
         s.insert(end, locator(0xFFFFFFFF00ull));
         return s;
       },
       "ZIP64 end of central directory record lies outside the file"},
      {"ZIP64 locator pointing at something else",
       [&] {
         auto s = base;
         // Offset 0 is inside the file but holds the first local header, so the position passes
         // and the signature found there does not.
         s.insert(end, locator(0));
         return s;
       },
       "ZIP64 end of central directory record is damaged"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path zip = save(dir.path() / "broken.zip", c.bytes());
    auto archive = ZipArchive::open(zip);
    ASSERT_FALSE(archive);
    // Damage of this kind belongs to the archive as a whole, so the error names no entry.
    EXPECT_EQ(step_name(archive.error().step), "read_directory");
    EXPECT_TRUE(archive.error().entry_name.empty());
    EXPECT_TRUE(contains(archive.error().cause, c.cause)) << archive.error().cause;
  }
}

TEST(ZipOpen, UnopenableFilesReportTheSystemError) {
  TempDir dir;
  struct Case {
    std::string label;
    fs::path path;
    std::string cause;
  };
  fs::create_directories(dir.path() / "folder.zip");
  // On Linux error 2 is a missing file and 21 is a path that is a folder. The folder must fail in
  // the opening step too, and not later as an archive that is too short.
  const Case cases[] = {
      {"missing file", dir.path() / "missing.zip", "os error 2"},
      {"a folder", dir.path() / "folder.zip", "os error 21"},
  };
  for (const auto& c : cases) {
    auto archive = ZipArchive::open(c.path);
    ASSERT_FALSE(archive) << c.label;
    EXPECT_EQ(step_name(archive.error().step), "open_file") << c.label;
    EXPECT_TRUE(contains(archive.error().cause, c.cause)) << c.label << ": " << archive.error().cause;
  }
}

TEST(ZipOpen, ArchiveCommentIsSkipped) {
  TempDir dir;
  // The comment of 15 bytes follows the 22-byte end record, which therefore starts 37 bytes before
  // the end of the file. A reader that looked only at the last 22 bytes would miss it.
  const fs::path zip = save(dir.path() / "c.zip", build_zip({{.name = "a.txt", .data = "a"}}, "made for a test"));
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error().cause;
  EXPECT_EQ(*read_entry(*archive, 0), "a");
}

// Whatever single byte is damaged or wherever the file is cut, the reader
// either reports an error or yields the original data: never a crash, never
// wrong bytes passed off as the entry.
TEST(ZipRead, NoDamagedByteYieldsWrongData) {
  // One small entry for each supported method, since the sweep below opens and decodes the whole
  // archive twice for each of its bytes.
  const std::vector<TestEntry> entries = {
      {.name = "stored.txt", .data = text_data(60)},
      {.name = "deflate.txt", .data = text_data(200), .method = zip_method_deflate},
      {.name = "bzip2.txt", .data = text_data(120), .method = zip_method_bzip2},
      {.name = "zstd.bin", .data = noise(80), .method = zip_method_zstd},
  };
  const std::string good = build_zip(entries);
  TempDir dir;
  const fs::path zip = dir.path() / "x.zip";

  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    // The first mask flips all the bits of the byte, the second only the lowest, so both gross and
    // slight damage is tried at each position.
    for (unsigned char mask : {0xFF, 0x01}) {
      std::string bytes = good;
      bytes[pos] = static_cast<char>(bytes[pos] ^ mask);
      save(zip, bytes);
      auto archive = ZipArchive::open(zip);
      if (!archive) continue;
      // If the archive still opens, its number of entries must be right. Losing one without an
      // error would count as wrong data too.
      ASSERT_EQ(archive->entries().size(), entries.size()) << "byte " << pos;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        auto data = read_entry(*archive, i);
        // An error is as good as the right bytes here. Names and other fields may come out
        // changed, as only the content is compared.
        if (data) {
          EXPECT_TRUE(*data == entries[i].data) << "byte " << pos << " mask " << int(mask) << " entry " << i;
        }
      }
    }
  }
  // The archive has no comment, so its end record finishes at the last byte. Any cut, down to the
  // empty file, breaks that record and must be refused.
  for (std::size_t len = 0; len < good.size(); ++len) {
    save(zip, good.substr(0, len));
    EXPECT_FALSE(ZipArchive::open(zip)) << "cut at " << len;
  }
}

// ---- unpacking ----------------------------------------------------------------

TEST(ZipExtract, UnsafeNamesAreSkippedAndTheRestWritten) {
  TempDir dir;
  // The destination lies two levels down in the temporary folder. A name that climbs out with ..
  // would land in inner, where the check of the surroundings sees it.
  const fs::path dest = dir.path() / "inner" / "dest";
  std::vector<TestEntry> entries;
  for (const std::string name : {"../evil1.txt", "..\\evil2.txt", "a/../../evil3.txt", "/tmp/evil4.txt", "\\evil5.txt",
                                 "C:evil6.txt", "c:/evil7.txt", "\\\\server\\share\\evil8.txt"}) {
    entries.push_back({.name = name, .data = "evil"});
  }
  // This entry must stay ninth, after the eight names of the loop, because index 8 is checked
  // below. The explicit length keeps the NUL and what follows it.
  entries.push_back({.name = std::string("nul\0.txt", 8), .data = "evil"});
  entries.push_back({.name = "ok.txt", .data = "ok", .method = zip_method_deflate});
  entries.push_back({.name = "a/../b.txt", .data = "b"});
  entries.push_back({.name = "./c/d.txt", .data = "d"});
  entries.push_back({.name = "win\\sub\\e.txt", .data = "e", .method = zip_method_zstd});
  entries.push_back({.name = "empty/", .data = ""});
  entries.push_back({.name = "winfolder\\", .data = ""});
  const fs::path zip = save(dir.path() / "names.zip", build_zip(entries));

  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error().cause;
  // If decoding cut the name at the NUL, it would become the harmless name nul and pass. That
  // there is no path shows that the NUL was seen.
  EXPECT_FALSE(archive->entries()[8].enclosed_path) << "the NUL survived decoding";
  auto r = archive->extract_all(dest);
  ASSERT_TRUE(r) << r.error().entry_name << ": " << r.error().cause;

  const std::map<std::string, std::string> want = {
      {"ok.txt", "ok"},     {"b.txt", "b"},         {"c", "<dir>"},     {"c/d.txt", "d"},       {"win", "<dir>"},
      {"win/sub", "<dir>"}, {"win/sub/e.txt", "e"}, {"empty", "<dir>"}, {"winfolder", "<dir>"},
  };
  const auto got = tree(dest);
  EXPECT_TRUE(got == want) << describe(got);
  // Nothing landed beside or above the destination.
  const std::map<std::string, std::string> around = {
      {"inner", "<dir>"}, {"inner/dest", "<dir>"}, {"names.zip", *read_file(zip)}};
  std::map<std::string, std::string> outside;
  // Leaves out what lies inside the destination, which has been compared already, and keeps the
  // rest of the temporary folder.
  for (const auto& [k, v] : tree(dir.path()))
    if (!k.starts_with("inner/dest/")) outside[k] = v;
  EXPECT_TRUE(outside == around) << describe(outside);
  // An absolute name would escape the temporary folder altogether, so it is looked up separately.
  EXPECT_FALSE(fs::exists("/tmp/evil4.txt"));
}

TEST(ZipExtract, NothingUsableCreatesNoFolder) {
  struct Case {
    std::string label;
    std::vector<TestEntry> entries;
  };
  // Both archives unpack with success and yet write nothing, and the destination itself must then
  // not appear either. It may be created only once there is something to put into it.
  const Case cases[] = {
      {"no entries", {}},
      {"only unsafe names", {{.name = "../x", .data = "x"}, {.name = "/y/", .data = ""}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path zip = save(dir.path() / "e.zip", build_zip(c.entries));
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << c.label << ": " << archive.error().cause;
    ASSERT_TRUE(archive->extract_all(dir.path() / "dest")) << c.label;
    EXPECT_FALSE(fs::exists(dir.path() / "dest")) << c.label;
  }
}

// An obstacle on disk stops the unpacking at that entry: the ones before it stay written and the
// ones after it are not reached. The step tells which kind of path could not be made.
TEST(ZipExtract, PathConflictsStopAtTheEntry) {
  struct Case {
    std::string label;
    std::vector<TestEntry> entries;
    // Folders made below the destination before unpacking, to stand in the way of an entry. Where
    // the list is empty, the obstacle comes from an earlier entry of the same archive or from the
    // destination itself.
    std::vector<std::string> folders_before;
    ZipStep step;
    std::string entry_name;
    std::map<std::string, std::string> after;
  };
  // The name sub/.. resolves to the destination, so the entry asks for a file where the
  // destination folder belongs. Its expected result is empty, which also shows that no folder
  // called sub was made on the way.
  const Case cases[] = {
      {"a file where a folder exists",
       {{.name = "a.txt", .data = "a"}, {.name = "x", .data = "x"}, {.name = "z.txt", .data = "z"}},
       {"x"},
       ZipStep::create_file,
       "x",
       {{"a.txt", "a"}, {"x", "<dir>"}}},
      {"a file where its folder should be",
       {{.name = "a", .data = "a"}, {.name = "a/b.txt", .data = "b"}},
       {},
       ZipStep::create_parent,
       "a/b.txt",
       {{"a", "a"}}},
      {"a folder where a file is",
       {{.name = "a", .data = "a"}, {.name = "a/", .data = ""}},
       {},
       ZipStep::create_folder,
       "a/",
       {{"a", "a"}}},
      {"a file named like the destination itself",
       {{.name = "sub/..", .data = "s"}},
       {},
       ZipStep::create_file,
       "sub/..",
       {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dest = dir.path() / "dest";
    // The rounds share one destination, so what an earlier case left would become an obstacle in
    // the next.
    fs::remove_all(dest);
    for (const auto& f : c.folders_before) fs::create_directories(dest / f);
    const fs::path zip = save(dir.path() / "c.zip", build_zip(c.entries));
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error().cause;
    auto r = archive->extract_all(dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(step_name(r.error().step), step_name(c.step));
    EXPECT_EQ(r.error().entry_name, c.entry_name);
    EXPECT_TRUE(contains(r.error().cause, "os error")) << r.error().cause;
    const auto got = tree(dest);
    EXPECT_TRUE(got == c.after) << describe(got);
  }
}

TEST(ZipExtract, OverwritesCreatesFoldersAndWritesLinksAsFiles) {
  TempDir dir;
  const fs::path dest = dir.path() / "dest";
  fs::create_directories(dest / "keep");
  save(dest / "keep" / "mine.txt", "not in the archive");
  // Longer than the five bytes that replace it, so that a write without truncation would leave the
  // old tail in the file.
  save(dest / "over.txt", text_data(5000));

  // Order is part of the test. The second dup.txt must win over the first, and later/ comes after
  // a file that has already made that folder, which must not be an error. The link entry has mode
  // 0120777, a symbolic link, and its data is the target.
  const fs::path zip =
      save(dir.path() / "o.zip", build_zip({
                                     {.name = "over.txt", .data = "short"},
                                     {.name = "dup.txt", .data = "first"},
                                     {.name = "deep/er/f.txt", .data = "f", .method = zip_method_deflate},
                                     {.name = "later/g.txt", .data = "g"},
                                     {.name = "later/", .data = ""},
                                     {.name = "zero.txt", .data = ""},
                                     {.name = "dup.txt", .data = "second", .method = zip_method_bzip2},
                                     {.name = "link", .data = "over.txt", .external_attr = 0120777u << 16},
                                     {.name = "mine.txt", .data = "same name, other folder"},
                                 }));
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error().cause;
  ASSERT_TRUE(archive->extract_all(dest));
  const std::map<std::string, std::string> want = {
      {"keep", "<dir>"},      {"keep/mine.txt", "not in the archive"},
      {"over.txt", "short"},  {"dup.txt", "second"},
      {"deep", "<dir>"},      {"deep/er", "<dir>"},
      {"deep/er/f.txt", "f"}, {"later", "<dir>"},
      {"later/g.txt", "g"},   {"zero.txt", ""},
      {"link", "over.txt"},   {"mine.txt", "same name, other folder"},
  };
  const auto got = tree(dest);
  EXPECT_TRUE(got == want) << describe(got);
  // Checked on its own because reading through a link to over.txt would give other content, but
  // tree does not show the type. Here the text over.txt itself is the content of the file.
  EXPECT_TRUE(S_ISREG(mode_of(dest / "link"))) << "a stored link must become a plain file";
}

// Recorded modes are not applied; a caller that unpacks programs asks for
// the execute bits, and gets no other recorded bit with them.
TEST(ZipExtract, OnlyTheExecuteBitsOfUnixArchivesAndOnlyWhenAsked) {
  // Pins the mask so that the expected modes hold on any machine: a new file with 0666 becomes
  // 0644 and one with 0777 becomes 0755.
  Umask umask(022);
  TempDir dir;
  save(dir.path() / "data", "#!/bin/sh\n");
  // The recorded column is what the reader reports for the entry, the last two are what ends up on
  // disk. Create system 3 is Unix and 0 is not, and for the latter no permissions are reported
  // even if Unix bits are present.
  struct Case {
    std::string name;
    int create_system;
    std::uint32_t external_attr;
    std::optional<std::uint32_t> recorded;
    mode_t plain;       // of the unpacked file or folder, by default
    mode_t executable;  // when the execute bits are asked for
  };
  // With the option on, the recorded execute bits are added to 0644: 0700 contributes 0100 and
  // gives 0744, while 0775 contributes 0111 and gives 0755. Bits for setuid, setgid and sticky are
  // dropped from the reported value, so 0104755 is reported as 0755. Read-only or private modes do
  // not narrow the file.
  const Case cases[] = {
      {"run.sh", 3, 0100755u << 16, 0755, 0644, 0755},
      {"owner-only-run", 3, 0100700u << 16, 0700, 0644, 0744},
      {"plain.txt", 3, 0100644u << 16, 0644, 0644, 0644},
      {"private.key", 3, 0100600u << 16, 0600, 0644, 0644},
      {"read-only.txt", 3, 0100400u << 16, 0400, 0644, 0644},
      {"wide.txt", 3, 0100777u << 16, 0777, 0644, 0755},
      {"setuid", 3, 0104755u << 16, 0755, 0644, 0755},
      {"setgid-sticky", 3, 0103775u << 16, 0775, 0644, 0755},
      {"link", 3, 0120777u << 16, std::nullopt, 0644, 0644},
      {"windows.exe", 0, 0x20, std::nullopt, 0644, 0644},
      {"windows-with-unix-bits.exe", 0, (0100755u << 16) | 0x20, std::nullopt, 0644, 0644},
      {"locked/", 3, (040500u << 16) | 0x10, 0500, 0700, 0700},  // folders are the user's own
  };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : cases) {
    nlohmann::json e = {{"name", c.name}, {"create_system", c.create_system}, {"external_attr", c.external_attr}};
    // A name that ends in a slash is a folder and has no content to point to.
    if (!c.name.ends_with('/')) e["data_file"] = (dir.path() / "data").string();
    list.push_back(e);
  }
  const fs::path zip = dir.path() / "modes.zip";
  ASSERT_TRUE(make_zip_with_python({{"path", zip.string()}, {"entries", list}}, dir.path()));

  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error().cause;
  // The same opened archive is unpacked twice into separate folders, so modes of the first pass
  // cannot be mistaken for those of the second.
  for (bool execute_bits : {false, true}) {
    const fs::path dest = dir.path() / (execute_bits ? "programs" : "plain");
    auto r = archive->extract_all(dest, {.execute_bits = execute_bits});
    ASSERT_TRUE(r) << r.error().entry_name << ": " << r.error().cause;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      EXPECT_EQ(archive->entries()[i].unix_permissions, c.recorded) << c.name;
      const fs::path out = dest / fs::path(*archive->entries()[i].enclosed_path);
      // The mask 07777 includes the setuid, setgid and sticky bits, so one that slipped through
      // would show here.
      EXPECT_EQ(mode_of(out) & 07777, execute_bits ? c.executable : c.plain) << c.name << " " << execute_bits;
      EXPECT_EQ(S_ISDIR(mode_of(out)), c.name.ends_with('/')) << c.name;
    }
  }
  ASSERT_TRUE(archive->extract_entry(0, dir.path() / "single"));
  EXPECT_EQ(mode_of(dir.path() / "single") & 07777, 0644u) << "a single entry gets no recorded bit either";

  // zipfile never records "no permissions"; other Unix writers can.
  const fs::path bare = save(dir.path() / "bare.zip", build_zip({{.name = "no-mode", .data = "x"}}));
  auto bare_archive = ZipArchive::open(bare);
  ASSERT_TRUE(bare_archive) << bare_archive.error().cause;
  EXPECT_EQ(bare_archive->entries()[0].unix_permissions, std::nullopt);
  ASSERT_TRUE(bare_archive->extract_all(dir.path() / "bare", {.execute_bits = true}));
  EXPECT_EQ(mode_of(dir.path() / "bare" / "no-mode") & 07777, 0644u);
}

// A small archive can claim a huge unpacked size or a flood of entries: over
// a limit, it is refused before anything is written.
TEST(ZipExtract, LimitsAreCheckedBeforeAnythingIsWritten) {
  const std::string text(20'000, 'a');
  struct Case {
    const char* name;
    std::vector<TestEntry> entries;
    // Fields left out keep their defaults, so most cases set just the limit they are about.
    ZipUnpackOptions options;
    std::string cause;  // empty: unpacks
  } cases[] = {
      {"within both limits", {{.name = "a", .data = text, .method = zip_method_deflate}, {.name = "d/", .data = ""}},
       {.max_entries = 2, .max_total_size = 20'000}, ""},
      {"one entry too many", {{.name = "a", .data = "x"}, {.name = "b", .data = "y"}, {.name = "c/", .data = ""}},
       {.max_entries = 2}, "the archive holds 3 entries, more than the 2 allowed"},
      {"unpacks one byte too many",
       {{.name = "a", .data = text, .method = zip_method_deflate}, {.name = "b", .data = "y"}},
       {.max_total_size = 20'000}, "the archive unpacks to 20001 bytes, more than the 20000 allowed"},
      {"a size claimed in the directory counts",
       {{.name = "bomb", .data = text, .method = zip_method_deflate, .recorded_size = 0xFFFFFFF0u}},
       {.max_total_size = 1u << 30}, "the archive unpacks to 4294967280 bytes, more than the 1073741824 allowed"},
      {"skipped names count too", {{.name = "../out", .data = text}}, {.max_total_size = 100},
       "the archive unpacks to 20000 bytes, more than the 100 allowed"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a destination made by the first, successful case cannot upset
    // the check that none exists.
    TempDir dir;
    const fs::path zip = save(dir.path() / "l.zip", build_zip(c.entries));
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << c.name << ": " << archive.error().cause;
    const fs::path dest = dir.path() / "dest";
    auto r = archive->extract_all(dest, c.options);
    if (c.cause.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().cause;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(step_name(r.error().step), "too_large") << c.name;
    EXPECT_EQ(r.error().cause, c.cause) << c.name;
    EXPECT_FALSE(fs::exists(dest)) << c.name << ": nothing is created";
  }
}

// ---- links, for the callers that ask for them ------------------------------

constexpr std::uint32_t link_attr = 0120777u << 16;

// What lies below `root`, links as "-> target", without following any.
std::map<std::string, std::string> entries_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // symlink_status does not follow links, so a root that is itself a dangling link still counts as
  // present.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  // Iteration with an error code ends the walk on a failure instead of throwing, and by default
  // the iterator does not descend into linked folders. What a link leads to is therefore not
  // listed under the link's name.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Worked out from the text of the paths alone. fs::relative would resolve links first and
    // could give the name of the target in place of that of the link.
    const std::string rel = it->path().lexically_relative(root).string();
    // Has to come before the folder check, because is_directory follows links and would report a
    // link to a folder as a folder.
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "<dir>";
    else out[rel] = read_file(it->path()).value_or("<unreadable>");
  }
  return out;
}

// Links are judged on the archive's own record before anything is written:
// an entry whose path runs through a link would be made where that link
// leads, so it refuses the archive, whatever kind of entry it is.
TEST(ZipExtract, AnEntryNamedThroughALinkRefusesTheArchiveBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::vector<TestEntry> entries;
    const char* entry;  // the one refused
    const char* cause;
  } cases[] = {
      {"a link named through a link that leads out",
       {{.name = "lib/up", .data = "../../..", .external_attr = link_attr},
        {.name = "lib/up/made/planted", .data = "anything", .external_attr = link_attr}},
       "lib/up/made/planted", "the path passes through the link lib/up"},
      {"a file named through a link that leads out",
       {{.name = "lib/up", .data = "../../..", .external_attr = link_attr},
        {.name = "lib/up/made/planted", .data = "written where the link leads"}},
       "lib/up/made/planted", "the path passes through the link lib/up"},
      {"a folder named through a link that leads out",
       {{.name = "lib/up", .data = "../../..", .external_attr = link_attr}, {.name = "lib/up/made/", .data = ""}},
       "lib/up/made/", "the path passes through the link lib/up"},
      {"a file named through a link that stays inside",
       {{.name = "lib/", .data = ""},
        {.name = "share/lib", .data = "../lib", .external_attr = link_attr},
        {.name = "share/lib/extra", .data = "would land in lib/"}},
       "share/lib/extra", "the path passes through the link share/lib"},
      {"a link that leads out through another link",
       {{.name = "lib/up", .data = "..", .external_attr = link_attr},
        {.name = "lib/out", .data = "up/..", .external_attr = link_attr}},
       "lib/out", "the link to up/.. leads outside the archive's folder"},
      {"links that lead round",
       {{.name = "a", .data = "b/x", .external_attr = link_attr}, {.name = "b", .data = "a/x", .external_attr = link_attr}},
       "a", "the link to b/x leads outside the archive's folder"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Three levels down, so that ../../.. taken from dest/lib ends in the folder a, still inside
    // the temporary folder. Anything made there would be found by the listing below.
    const fs::path dest = dir.path() / "a" / "b" / "dest";
    const fs::path zip = save(dir.path() / "l.zip", build_zip(c.entries));
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << c.name << ": " << archive.error().cause;
    auto unpacked = archive->extract_all(dest, {.enclosed_links = true});
    ASSERT_FALSE(unpacked) << c.name;
    EXPECT_EQ(unpacked.error().entry_name, c.entry) << c.name;
    EXPECT_EQ(unpacked.error().cause, c.cause) << c.name;
    // Nothing anywhere: not where a link leads, not below the destination.
    std::vector<std::string> made;
    // Covers the whole temporary folder except the archive. The parents of the destination count
    // too, so the refusal must come before even those are made. Long contents are cut to 40
    // characters to keep a failure readable.
    for (const auto& [name, what] : entries_below(dir.path()))
      if (name != "l.zip") made.push_back(name + " " + (what.size() > 40 ? what.substr(0, 40) : what));
    EXPECT_EQ(made, std::vector<std::string>{}) << c.name;
  }
}

TEST(ZipExtract, LinksThatStayInsideAreMadeAsTheArchiveRecordsThem) {
  TempDir dir;
  const fs::path dest = dir.path() / "dest";
  // Links may come before their targets: libfoo.so is listed ahead of libfoo.so.1. The target of
  // bin/here goes up to the root, into bin, through the link to lib, up to the root and into bin
  // again, so it stays inside. The target of share/later does not exist, which is allowed as long
  // as it would lie inside.
  const fs::path zip = save(dir.path() / "l.zip",
                            build_zip({
                                {.name = "lib/libfoo.so.1.2", .data = "library"},
                                {.name = "lib/libfoo.so", .data = "libfoo.so.1", .external_attr = link_attr},
                                {.name = "lib/libfoo.so.1", .data = "libfoo.so.1.2", .external_attr = link_attr},
                                {.name = "bin/lib", .data = "../lib", .external_attr = link_attr},
                                {.name = "bin/foo", .data = "lib/libfoo.so", .external_attr = link_attr},
                                {.name = "bin/here", .data = "./../bin/lib/../bin", .external_attr = link_attr},
                                {.name = "share/later", .data = "not/made/by/the/archive", .external_attr = link_attr},
                            }));
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error().cause;
  auto unpacked = archive->extract_all(dest, {.enclosed_links = true});
  ASSERT_TRUE(unpacked) << unpacked.error().entry_name << ": " << unpacked.error().cause;
  // Targets are expected letter for letter, with their ./ and .. parts, not in a simplified form.
  const std::map<std::string, std::string> want = {
      {"lib", "<dir>"},
      {"lib/libfoo.so.1.2", "library"},
      {"lib/libfoo.so", "-> libfoo.so.1"},
      {"lib/libfoo.so.1", "-> libfoo.so.1.2"},
      {"bin", "<dir>"},
      {"bin/lib", "-> ../lib"},
      {"bin/foo", "-> lib/libfoo.so"},
      {"bin/here", "-> ./../bin/lib/../bin"},
      {"share", "<dir>"},
      {"share/later", "-> not/made/by/the/archive"},
  };
  EXPECT_EQ(entries_below(dest), want) << describe(entries_below(dest));
  // Reading bin/foo passes through bin/foo, bin/lib, libfoo.so and libfoo.so.1 before it reaches
  // the real file, so it proves that the links work together on disk.
  EXPECT_EQ(read_file(dest / "bin" / "foo").value_or(""), "library");
}

// The damaged-byte sweep again, unpacking each archive that still opens,
// with and without links: wherever the damage lands (in a name, a target, a
// mode) and whatever it turns a byte into, nothing is ever made outside the
// destination. One archive unpacks whole; the other is one byte away from a
// link entry named through a link that leads out.
TEST(ZipExtract, NoDamagedByteMakesAnythingOutsideTheDestination) {
  const std::vector<TestEntry> sound = {
      {.name = "lib/", .data = "", .external_attr = 040755u << 16},
      {.name = "lib/a.so.1", .data = "library", .external_attr = 0100755u << 16},
      {.name = "lib/a.so", .data = "a.so.1", .external_attr = link_attr},
      {.name = "bin/lib", .data = "../lib", .external_attr = link_attr},
      {.name = "bin/x", .data = text_data(40), .method = zip_method_deflate},
  };
  // Turning the dot in lib/up.made into a slash gives lib/up/made, a path through the link lib/up,
  // which leads out. The sweep makes exactly this change at some position.
  const std::vector<TestEntry> near_miss = {
      {.name = "lib/up", .data = "../../..", .external_attr = link_attr},
      {.name = "lib/up.made/planted", .data = "x", .external_attr = link_attr},
      {.name = "lib/up.made/file", .data = "y"},
  };
  TempDir dir;
  const fs::path zip = dir.path() / "x.zip";
  // The destination is nested deep enough for the target ../../.. of lib/up to end inside the box,
  // where an escaped file or folder is seen.
  const fs::path box = dir.path() / "box";
  const fs::path dest = box / "a" / "b" / "dest";
  for (const auto* entries : {&sound, &near_miss}) {
    const std::string good = build_zip(*entries);
    for (std::size_t pos = 0; pos < good.size(); ++pos) {
      // Minus one stands for flipping the whole byte, and the other two values replace it with a
      // path character, which is the damage that can turn a name or a target into a different
      // path.
      for (int damage : {-1, int{'/'}, int{'.'}}) {
        std::string bytes = good;
        bytes[pos] = damage < 0 ? static_cast<char>(bytes[pos] ^ 0xFF) : static_cast<char>(damage);
        // Writing a slash over a slash changes nothing, and the undamaged archive is not what this
        // sweep is about.
        if (bytes == good) continue;
        save(zip, bytes);
        auto archive = ZipArchive::open(zip);
        if (!archive) continue;
        for (bool links : {false, true}) {
          // Starts each unpacking from nothing, so whatever is found in the box afterwards was
          // made by this one. The outcome of the call is ignored, as both success and refusal are
          // fine.
          fs::remove_all(box);
          (void)archive->extract_all(dest, {.execute_bits = true, .enclosed_links = links});
          // Besides the destination and its contents, only the two folders above it may exist,
          // since they have to be made on the way to it.
          for (const auto& [name, what] : entries_below(box))
            ASSERT_TRUE(name == "a" || name == "a/b" || name == "a/b/dest" || name.starts_with("a/b/dest/"))
                << "byte " << pos << " made " << damage << (links ? " with links" : "") << ": " << name << " " << what;
          if (!links) continue;
          for (const auto& [name, what] : entries_below(dest)) {
            if (!what.starts_with("-> ")) continue;
            std::error_code ec;
            // Resolves the existing part of the path and joins the rest as text, so targets that
            // do not exist can be judged too. The destination is made canonical as well, because
            // the temporary folder may itself be reached through a link.
            const fs::path reached = fs::weakly_canonical(dest / name, ec);
            ASSERT_TRUE(!ec && reached.string().starts_with(fs::canonical(dest).string()))
                << "byte " << pos << " made " << damage << ": " << name << " " << what << " reaches " << reached;
          }
        }
      }
    }
  }
}

TEST(ZipNames, DecodedByTheirFlag) {
  struct Case {
    std::string label;
    std::string raw;
    std::uint16_t flags;
    std::string name;
  };
  // Flag 0x0800 marks a name as UTF-8. Without it the bytes are read as code page 437, so the
  // three bytes of 中 turn into three separate characters. Flagged bytes that are not UTF-8 are
  // replaced one by one and not refused. The first literal is split because the letters b and e
  // after \x81 would be read as more hex digits.
  const Case cases[] = {
      {"code page 437",
       "\x81"
       "ber.txt",
       0, "über.txt"},
      {"code page 437 box drawing", "\xc9\xcd\xbb", 0, "╔═╗"},
      {"UTF-8 flagged", "\xe4\xb8\xad.txt", 0x0800, "中.txt"},
      {"UTF-8 bytes without the flag", "\xe4\xb8\xad.txt", 0, "Σ╕¡.txt"},
      {"flagged but not UTF-8", "bad\xff.txt", 0x0800, "bad\xef\xbf\xbd.txt"},
  };
  std::vector<TestEntry> entries;
  // Each entry holds its own label as data, so the check below shows that the decoded name leads
  // to the right content.
  for (const auto& c : cases) entries.push_back({.name = c.raw, .data = c.label, .flags = c.flags});
  TempDir dir;
  const fs::path zip = save(dir.path() / "n.zip", build_zip(entries));
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error().cause;
  const fs::path dest = dir.path() / "dest";
  ASSERT_TRUE(archive->extract_all(dest));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(archive->entries()[i].name, c.name) << c.label;
    EXPECT_EQ(read_file(dest / c.name).value_or("<missing>"), c.label) << c.label;
  }
}

TEST(ZipExtract, SingleEntryGoesWhereTheCallerSays) {
  TempDir dir;
  const fs::path zip =
      save(dir.path() / "s.zip", build_zip({
                                     {.name = "kestro.exe", .data = noise(4000), .method = zip_method_zstd},
                                     {.name = "docs/", .data = ""},
                                 }));
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error().cause;

  ASSERT_TRUE(archive->extract_entry(0, dir.path() / "renamed.bin"));
  // The noise is generated again with the same seed and size, so it equals what went into the
  // archive.
  EXPECT_TRUE(*read_file(dir.path() / "renamed.bin") == noise(4000));
  // A folder entry creates the missing parent made as well. A file entry does not, as the next
  // call shows: its missing parent is an error in the create_file step.
  ASSERT_TRUE(archive->extract_entry(1, dir.path() / "made" / "here"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "made" / "here"));

  auto missing_folder = archive->extract_entry(0, dir.path() / "no" / "such" / "file");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(step_name(missing_folder.error().step), "create_file");
  // The error carries the name recorded in the archive, not the path that the caller chose.
  EXPECT_EQ(missing_folder.error().entry_name, "kestro.exe");
  EXPECT_TRUE(contains(missing_folder.error().cause, "os error 2")) << missing_folder.error().cause;

  // The archive has entries 0 and 1, so index 2 is the first one out of range. It must come back
  // as an error, with no file made.
  auto no_entry = archive->extract_entry(2, dir.path() / "x");
  ASSERT_FALSE(no_entry);
  EXPECT_EQ(step_name(no_entry.error().step), "open_entry");
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}
