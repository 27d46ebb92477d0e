/*
 * Follows a request path to an asset, its unpacked body and its content type, and checks the
 * pieces below that: exact index lookup, Brotli decompression and the packed front-end build. Most
 * cases use a small index built in memory, where each body and each missing page is under the
 * test's control. The EmbeddedAssets tests run against the real index and compare it with the
 * build directory on disk. The last test looks at the same lookup as a status, content type and
 * body.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "context/asset_serving.hpp"
#include "context/web_dist_location.hpp"

using namespace kestro::context;
using namespace std::string_literals;

namespace {

// size goes in as the capacity of the buffer and comes back as the number of bytes written, so the
// buffer is cut to it afterwards. Even empty input gives a non-empty stream.
std::string brotli(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// An asset index built in memory the way the packer lays one out.
class TestAssets {
 public:
  struct File {
    std::string path;
    std::string content;
    // Set only to store a body that differs from what content would give, such as a damaged one.
    std::string body;  // empty: the Brotli form of content
  };
  explicit TestAssets(std::vector<File> files) {
    // The entries are put in path order, the order that the embedded index is also checked for.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
    paths_.reserve(files.size());
    for (const File& f : files) {
      std::string body = f.body.empty() ? brotli(f.content) : f.body;
      paths_.push_back(f.path);
      // The blob's size before the append is the offset of this body: after a first body of 20
      // bytes the second starts at 20. The two sizes that follow are the packed and the unpacked
      // one.
      entries_.push_back(AssetEntry{{}, blob_.size(), body.size(), f.content.size()});
      blob_ += body;
    }
    // The paths are assigned once paths_ has stopped growing. An entry that refers to its string
    // instead of copying it would dangle if the vector moved its elements later.
    for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].path = paths_[i];
  }
  // The index points into blob_, so this object must outlive the index and anything made from it.
  AssetIndex index() const { return AssetIndex{entries_, blob_.data()}; }

 private:
  std::vector<std::string> paths_;
  std::vector<AssetEntry> entries_;
  std::string blob_;
};

// The s suffix keeps the zero bytes: a plain literal converted to a string would end at the first
// one.
const std::string webp = "RIFF\x24\x00\x00\x00WEBPVP8L\x18\x00\x00\x00\x2f\x00\x00\x00\x00"s + std::string(20, '\x07');
const std::string png = "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR"s;

// Kept in a static, since the tests hand out indexes that point into it. Two entries are special:
// empty.json has a valid stream that unpacks to nothing, and damaged.js keeps just the first 4
// bytes of its stream while recording the full size.
const TestAssets& sample() {
  static const TestAssets assets({
      {"/index.html", "<!doctype html><title>Kestro</title>", ""},
      {"/home.html", "<!doctype html><title>Kestro Home</title>", ""},
      {"/office.html", "<!doctype html><title>office</title>", ""},
      {"/office/fonts/OFL.txt", "SIL Open Font License", ""},
      {"/office/office_page_bg.png", webp, ""},
      {"/office/vendor/phaser-3.80.1.min.js", "var Phaser={};", ""},
      {"/images/logo.png", png, ""},
      {"/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", ""},
      {"/assets/index-AbC12xYz.js", "console.log(1)", ""},
      {"/assets/home-Q9.css", "body{}", ""},
      {"/data/empty.json", "", ""},
      {"/damaged.js", "console.log(2)", brotli("console.log(2)").substr(0, 4)},
  });
  return assets;
}

std::filesystem::path dist() { return std::filesystem::path(kestro::context::build::web_dist_dir); }

// A file that cannot be opened reads as an empty string.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// The query and the fragment are dropped, escapes are decoded, and a trailing slash is ignored. A
// name that is not found is tried with ".html", so "/home/" leads to /home.html. If that fails
// too, the index page is served, which is why a wrong path still succeeds here and the served path
// has to be compared as well.
TEST(AssetServing, RequestPathsToAssets) {
  struct Case {
    const char* request;
    const char* served;
    const char* content_type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/?x=1", "/index.html", "text/html"},
      {"/#/login", "/index.html", "text/html"},
      {"/home", "/home.html", "text/html"},
      {"/home/", "/home.html", "text/html"},
      {"/home.html/", "/home.html", "text/html"},
      {"home.html", "/home.html", "text/html"},
      {"/office.html?embed=1&t=2", "/office.html", "text/html"},
      {"/office/vendor/phaser-3.80.1.min.js?v=1", "/office/vendor/phaser-3.80.1.min.js", "text/javascript"},
      {"/assets/index-AbC12xYz.js#frag", "/assets/index-AbC12xYz.js", "text/javascript"},
      {"/assets/home-Q9.css", "/assets/home-Q9.css", "text/css"},
      // Lookups are exact: another letter case names no asset.
      {"/Home.html", "/index.html", "text/html"},
      {"/HOME", "/index.html", "text/html"},
      {"/assets/index-abc12xyz.js", "/index.html", "text/html"},
      // Percent escapes are decoded before the lookup; a stray "%" stays.
      {"/office/fonts/OFL%2Etxt", "/office/fonts/OFL.txt", "text/plain"},
      {"/office/fonts/OFL%2etxt", "/office/fonts/OFL.txt", "text/plain"},
      {"/%68ome", "/home.html", "text/html"},
      {"/office%2Ffonts%2FOFL.txt", "/office/fonts/OFL.txt", "text/plain"},
      {"/%zz", "/index.html", "text/html"},
      {"/100%", "/index.html", "text/html"},
      // By content first: a PNG name holding WebP data is WebP.
      {"/office/office_page_bg.png", "/office/office_page_bg.png", "image/webp"},
      {"/images/logo.png", "/images/logo.png", "image/png"},
      {"/icon.svg", "/icon.svg", "image/svg+xml"},
      {"/data/empty.json", "/data/empty.json", "application/json"},
      // Routes that name no file show the index page.
      {"/settings/models", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      // A body that does not decompress counts as missing.
      {"/damaged.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(sample().index(), c.request);
    ASSERT_TRUE(served) << '"' << c.request << "\": " << served.error();
    EXPECT_EQ(served->path, c.served) << '"' << c.request << '"';
    EXPECT_EQ(served->content_type, c.content_type) << '"' << c.request << '"';
  }
  auto bg = serve_asset(sample().index(), "/office/office_page_bg.png");
  ASSERT_TRUE(bg);
  // The body arrives unpacked and byte for byte the same, zero bytes included.
  EXPECT_EQ(bg->body, webp);
}

// Without an index page the last fallback is gone and the lookup reports an error. The message
// names the path that was asked for, without its leading slash, and not the index page that was
// tried last; for "/" the two are the same. "/home" still works through its ".html" form.
TEST(AssetServing, FailsOnlyWithoutAnIndexPage) {
  TestAssets no_index({{"/home.html", "home", ""}});
  struct Case {
    const char* request;
    const char* error;  // empty: served
  } cases[] = {
      {"/home", ""},
      {"/nothing/here", "asset not found: nothing/here"},
      {"/", "asset not found: index.html"},
      {"/home.htm", "asset not found: home.htm"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(no_index.index(), c.request);
    EXPECT_EQ(served.has_value(), std::string(c.error).empty()) << c.request;
    // The error may be read only when there is no value.
    if (!served) {
      EXPECT_EQ(served.error(), c.error) << c.request;
    }
  }
}

// find returns the address of the entry inside the index, or null. It has none of the fallbacks of
// serve_asset: no added slash, no ".html", no index page. "/zzz" sorts behind every entry, so the
// search must also cope with running off the end.
TEST(AssetServing, IndexLookupIsExact) {
  AssetIndex index = sample().index();
  for (const auto& e : index.entries) EXPECT_EQ(index.find(e.path), &e) << e.path;
  for (const char* missing : {"", "/", "index.html", "/index.htm", "/index.html ", "/INDEX.HTML", "/zzz", "/\xff"})
    EXPECT_EQ(index.find(missing), nullptr) << missing;
  // A body that cannot be unpacked gives no value, while an empty file gives an empty string;
  // callers can tell the two apart.
  EXPECT_FALSE(index.read("/damaged.js"));
  EXPECT_EQ(index.read("/data/empty.json"), "");
}

// The text is exactly 12 bytes long. A recorded size of 11 is too small for the output and 13 is
// not filled, and both are refused. So is a stream without its last byte, and an empty input even
// for size 0, because it is not a complete stream.
TEST(AssetServing, DecompressionChecksTheRecordedSize) {
  std::string body = brotli("twelve bytes");
  EXPECT_EQ(brotli_decompress(body, 12), "twelve bytes");
  EXPECT_FALSE(brotli_decompress(body, 11));
  EXPECT_FALSE(brotli_decompress(body, 13));
  EXPECT_FALSE(brotli_decompress(body.substr(0, body.size() - 1), 12));
  EXPECT_FALSE(brotli_decompress("", 0));
}

// The pages of this build: every file of the front-end build is packed, and
// unpacks to exactly its bytes.
TEST(EmbeddedAssets, EveryBuiltFileIsPackedAndDecodesToItsBytes) {
  const AssetIndex& assets = embedded_assets();
  ASSERT_TRUE(std::filesystem::is_directory(dist())) << dist();
  std::size_t files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dist())) {
    if (!f.is_regular_file()) continue;
    ++files;
    // Index paths start with a slash and use forward slashes, hence the generic form of the
    // relative path.
    std::string path = "/" + std::filesystem::relative(f.path(), dist()).generic_string();
    const AssetEntry* entry = assets.find(path);
    ASSERT_NE(entry, nullptr) << path;
    auto body = assets.read(path);
    ASSERT_TRUE(body) << path;
    // Compared inside EXPECT_TRUE so that a failure prints the path and not the contents of both
    // files.
    EXPECT_TRUE(*body == read_bytes(f.path())) << path;
  }
  // Each file was found under its own path, so an equal count leaves no room for packed entries
  // that the build does not have.
  EXPECT_EQ(assets.entries.size(), files);
  EXPECT_TRUE(std::is_sorted(assets.entries.begin(), assets.entries.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));
}

TEST(EmbeddedAssets, ThePagesAndTheirScriptsAreServed) {
  struct Case {
    const char* request;
    const char* served;
    const char* title;  // empty: the page has none
  } cases[] = {
      {"/", "/index.html", "Kestro"},
      {"/index.html", "/index.html", "Kestro"},
      {"/loginstart.html", "/loginstart.html", ""},
      {"/home", "/home.html", "Kestro Home"},
      {"/home/", "/home.html", "Kestro Home"},
      {"/office.html?embed=1", "/office.html", "Star 的roza"},
      {"/no/such/route", "/index.html", "Kestro"},
  };
  const std::regex script(R"re(<script[^>]*src="([^"]+)")re");
  const std::regex title("<title>([^<]*)</title>");
  for (const auto& c : cases) {
    auto page = serve_asset(c.request);
    ASSERT_TRUE(page) << c.request << ": " << page.error();
    EXPECT_EQ(page->path, c.served) << c.request;
    EXPECT_EQ(page->content_type, "text/html") << c.request;
    // The match refers to page->body, so the page has to stay alive while m is in use. The second
    // search below overwrites the title match with the script's address.
    std::smatch m;
    EXPECT_EQ(std::regex_search(page->body, m, title) ? m[1].str() : "", c.title) << c.request;
    // The entry script that the page names is in the table.
    ASSERT_TRUE(std::regex_search(page->body, m, script)) << c.request;
    auto js = serve_asset(m[1].str());
    ASSERT_TRUE(js) << m[1].str();
    // Success alone would prove little, because an unknown path is answered with the index page.
    // The served path must be the script itself.
    EXPECT_EQ(js->path, m[1].str());
    EXPECT_EQ(js->content_type, "text/javascript") << m[1].str();
  }
}

TEST(AssetServing, AsTheWindowBackendsSeeIt) {
  auto source = make_asset_source(sample().index());
  struct Case {
    const char* path;
    int status;
    const char* content_type;
  } cases[] = {
      {"/", 200, "text/html"},
      {"/office/office_page_bg.png", 200, "image/webp"},
      {"/office/fonts/OFL%2Etxt", 200, "text/plain"},
  };
  for (const auto& c : cases) {
    auto r = source(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.content_type) << c.path;
  }
  EXPECT_EQ(source("/office/fonts/OFL%2Etxt").body, "SIL Open Font License");

  // An index page would turn any unknown path into a 200, so the 404 can only be reached without
  // one. The error text becomes the body.
  TestAssets no_index({{"/home.html", "home", ""}});
  auto r = make_asset_source(no_index.index())("/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "asset not found: missing");
}
