/*
 * Checks how a content type is chosen from an asset's path and its first bytes: an SVG goes by its
 * name, a known signature comes next, then the extension, and what is left counts as a page.
 */
#include <gtest/gtest.h>

#include "context/content_type.hpp"

using namespace kestro::context;
using namespace std::string_literals;

TEST(ContentType, BytesFirstThenTheExtension) {
  // The samples hold zero bytes, and the s suffix keeps them and what follows in the string.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 "s;
  const std::string jpeg = "\xff\xd8\xff\xe0\0\x10JFIF"s;
  const std::string ttf = "\x00\x01\x00\x00\x00\x0c\x00\x80"s;
  // Without a known signature the extension decides, so the font that is not a font ends up as
  // text/html. A name without an extension gives application/octet-stream, and the dot in
  // "/dir.d/LICENSE" does not count because it belongs to the directory. The mp4 sample is split
  // into two literals since the "f" of "ftyp" would otherwise be read as a further hex digit of
  // \x18.
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  } cases[] = {
      {"/office/office_page_bg.png", webp, "image/webp"},
      {"/images/a.png", png, "image/png"},
      {"/images/a.webp", webp, "image/webp"},
      {"/images/photo.jpg", jpeg, "image/jpeg"},
      {"/images/anim.gif", "GIF89a\x01\0"s, "image/gif"},
      {"/images/named-wrong.jpg", png, "image/png"},
      {"/assets/KaTeX_Main-Regular.woff", "wOFF\0\1\0\0"s, "font/woff"},
      {"/office/fonts/pixel-zh.woff2", "wOF2\0\1\0\0"s, "font/woff2"},
      {"/assets/KaTeX_Main-Regular.ttf", ttf, "font/ttf"},
      {"/assets/display.otf", "OTTO\0\x0b"s, "font/otf"},
      // An SVG goes by its name, whatever its first bytes look like.
      {"/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "image/svg+xml"},
      {"/odd.svg", png, "image/svg+xml"},
      // Text formats by extension.
      {"/index.html", "<!doctype html>", "text/html"},
      {"/assets/home-qmUfs_jq.css", "body{}", "text/css"},
      {"/a.less", "@x: 1;", "text/css"},
      {"/a.sass", "a", "text/css"},
      {"/a.styl", "a", "text/css"},
      {"/assets/index-B7aCYt5k.js", "export{}", "text/javascript"},
      {"/worker.mjs", "export{}", "text/javascript"},
      {"/anim.json", "{}", "application/json"},
      {"/x.jsonld", "{}", "application/ld+json"},
      {"/table.csv", "a,b", "text/csv"},
      {"/favicon.ico", "\0\0\1\0"s, "image/vnd.microsoft.icon"},
      {"/clip.mp4", "\0\0\0\x18" "ftypmp42"s, "video/mp4"},
      {"/doc.rtf", "{\\rtf1}", "application/rtf"},
      {"/office/fonts/OFL.txt", "SIL OPEN FONT LICENSE", "text/plain"},
      {"/blob.bin", "\1\2\3", "application/octet-stream"},
      {"/LICENSE", "text", "application/octet-stream"},
      {"/dir.d/LICENSE", "text", "application/octet-stream"},
      // Anything else is taken for a page.
      {"/x.weird", "x", "text/html"},
      {"/font-named.ttf", "not a font", "text/html"},
      {"/empty.json", "", "application/json"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path;
}
