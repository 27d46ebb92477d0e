// Build-time generator of the office view's pixel art: the court hall, the
// six ministers in their three looks, the error bug, the two panel
// backgrounds and the send button. Everything is drawn from code with one
// small palette, so the images are ours and a rebuild yields the same bytes.
// The output is committed under web/public/office/; a test re-runs the
// generator and compares.
//
//   kestro_office_artwork --out DIR
//
// Sizes the page relies on (it declares the same numbers): minister frames
// 32x32 (stand 4 frames, work 10, lie 1), error frames 24x24 in a 12x6 grid,
// hall 320x180 (drawn at 4x on the 1280x720 stage).
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "png_encode.hpp"

namespace {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};
constexpr Rgba rgb(std::uint32_t hex) {
  return {std::uint8_t(hex >> 16), std::uint8_t(hex >> 8), std::uint8_t(hex), 255};
}

// The palette. Every pixel of every image is one of these.
namespace pal {
constexpr Rgba none{};
constexpr Rgba ink = rgb(0x2a1a1f);
constexpr Rgba skin = rgb(0xf2c79a);
constexpr Rgba skin_dark = rgb(0xd39468);
constexpr Rgba hat = rgb(0x1d1d28);
constexpr Rgba gold = rgb(0xe8b83a);
constexpr Rgba gold_dark = rgb(0xa87a1c);
constexpr Rgba wall = rgb(0x8e2a2a);
constexpr Rgba wall_dark = rgb(0x5e1a1e);
constexpr Rgba pillar = rgb(0xb8342e);
constexpr Rgba floor_a = rgb(0x6b5a4e);
constexpr Rgba floor_b = rgb(0x7d6a5c);
constexpr Rgba grout = rgb(0x54463d);
constexpr Rgba carpet = rgb(0xa3202a);
constexpr Rgba paper = rgb(0xf0e2c0);
constexpr Rgba paper_dark = rgb(0xd8c49a);
constexpr Rgba wood = rgb(0x5a3620);
constexpr Rgba wood_light = rgb(0x7a4a2a);
constexpr Rgba ivory = rgb(0xfff8e8);
constexpr Rgba bug = rgb(0xe03030);
constexpr Rgba bug_light = rgb(0xff8080);
constexpr Rgba bug_dark = rgb(0x6a1414);
constexpr Rgba silk = rgb(0xf0c850);
constexpr Rgba sky = rgb(0x2b2238);
}  // namespace pal

// One robe colour (with its shade) per ministry, in the page's order.
struct Ministry {
  std::string_view name;
  Rgba robe, shade;
};
constexpr std::array<Ministry, 6> ministries{{
    {"personnel", rgb(0x3a6ec0), rgb(0x274c86)},
    {"revenue", rgb(0x3f9a52), rgb(0x2a6b38)},
    {"rites", rgb(0x8a4fb8), rgb(0x603780)},
    {"war", rgb(0xc8402e), rgb(0x8c2c20)},
    {"justice", rgb(0x5a5a6e), rgb(0x3c3c4c)},
    {"works", rgb(0xc07a28), rgb(0x86551c)},
}};

class Image {
 public:
  Image(int w, int h) : w_(w), h_(h), px_(static_cast<std::size_t>(w) * h) {}
  int width() const { return w_; }
  int height() const { return h_; }
  Rgba at(int x, int y) const { return inside(x, y) ? px_[index(x, y)] : pal::none; }
  void set(int x, int y, Rgba c) {
    if (inside(x, y)) px_[index(x, y)] = c;
  }
  void rect(int x, int y, int w, int h, Rgba c) {
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i) set(i, j, c);
  }
  void hline(int x0, int x1, int y, Rgba c) { rect(x0, y, x1 - x0 + 1, 1, c); }
  void vline(int x, int y0, int y1, Rgba c) { rect(x, y0, 1, y1 - y0 + 1, c); }
  void blit(const Image& src, int dx, int dy) {
    for (int y = 0; y < src.h_; ++y)
      for (int x = 0; x < src.w_; ++x)
        if (Rgba c = src.at(x, y); c.a) set(dx + x, dy + y, c);
  }
  // A one-pixel ink outline around every drawn shape, inside the image.
  void outline() {
    Image copy = *this;
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) {
        if (copy.at(x, y).a) continue;
        if (copy.at(x - 1, y).a || copy.at(x + 1, y).a || copy.at(x, y - 1).a || copy.at(x, y + 1).a)
          set(x, y, pal::ink);
      }
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(px_.size() * 4);
    for (const Rgba& c : px_) out.insert(out.end(), {c.r, c.g, c.b, c.a});
    return out;
  }

 private:
  bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < w_ && y < h_; }
  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y) * w_ + x; }
  int w_, h_;
  std::vector<Rgba> px_;
};

// ---- ministers ----

constexpr int frame = 32;

struct Pose {
  int bow = 0;          // head and hat lowered by this many pixels
  bool eyes_shut = false;
  int brush = -1;       // working: brush position along the scroll (0..9), -1 none
};

// A standing minister facing the viewer, feet on the frame's bottom rows.
Image minister(const Ministry& m, const Pose& pose) {
  Image f(frame, frame);
  const int b = pose.bow;
  // Robe: widening towards the hem, a darker fold down the middle.
  for (int y = 14; y <= 29; ++y) {
    int half = 5 + (y - 14) / 4;
    f.hline(16 - half, 15 + half, y, m.robe);
  }
  f.vline(15, 21, 29, m.shade);
  f.vline(16, 21, 29, m.shade);
  f.hline(11, 20, 20, pal::gold);  // belt
  f.hline(14, 17, 20, pal::gold_dark);
  // Shoes.
  f.hline(11, 14, 30, pal::hat);
  f.hline(17, 20, 30, pal::hat);
  // Sleeves meeting in front, hands holding the ivory tablet.
  f.rect(10, 15 + b / 2, 4, 4, m.shade);
  f.rect(18, 15 + b / 2, 4, 4, m.shade);
  if (pose.brush < 0) {
    f.rect(15, 12 + b, 2, 6, pal::ivory);
    f.rect(14, 17 + b / 2, 4, 2, pal::skin);
  }
  // Head.
  f.rect(13, 8 + b, 6, 6, pal::skin);
  f.hline(13, 18, 13 + b, pal::skin_dark);
  if (pose.eyes_shut) {
    f.hline(14, 15, 10 + b, pal::ink);
    f.hline(17, 18, 10 + b, pal::ink);
  } else {
    f.set(14, 10 + b, pal::ink);
    f.set(17, 10 + b, pal::ink);
  }
  // Official's hat with its two wings.
  f.rect(13, 4 + b, 6, 4, pal::hat);
  f.rect(14, 3 + b, 4, 1, pal::hat);
  f.hline(7, 12, 6 + b, pal::hat);
  f.hline(19, 24, 6 + b, pal::hat);
  f.set(15, 5 + b, pal::gold);
  f.set(16, 5 + b, pal::gold);

  if (pose.brush >= 0) {
    // An open scroll held out in front, filling with lines as the brush moves.
    f.rect(8, 18, 16, 6, pal::paper);
    f.vline(7, 17, 24, pal::wood_light);
    f.vline(24, 17, 24, pal::wood_light);
    for (int i = 0; i < pose.brush; ++i) f.vline(22 - i * 3 / 2, 19, 22 - (i % 2), pal::ink);
    int bx = 22 - pose.brush * 3 / 2;
    f.vline(bx, 13, 18, pal::wood);  // the brush
    f.set(bx, 19, pal::ink);
    f.rect(bx - 1, 15, 2, 2, pal::skin);  // the hand on it
  }
  f.outline();
  return f;
}

// Lying on the back, head to the left, asleep.
Image lying_minister(const Ministry& m) {
  Image upright = minister(m, Pose{.eyes_shut = true});
  Image f(frame, frame);
  for (int y = 0; y < frame; ++y)
    for (int x = 0; x < frame; ++x)
      if (Rgba c = upright.at(x, y); c.a) f.set(y, x + 6, c);
  // Two sleepy "z" marks above the head.
  auto z = [&](int x, int y, int s) {
    f.hline(x, x + s, y, pal::ivory);
    for (int i = 1; i < s; ++i) f.set(x + s - i, y + i, pal::ivory);
    f.hline(x, x + s, y + s, pal::ivory);
  };
  z(4, 7, 2);
  z(8, 2, 3);
  return f;
}

Image strip(const std::vector<Image>& frames) {
  Image sheet(frame * static_cast<int>(frames.size()), frame);
  for (std::size_t i = 0; i < frames.size(); ++i) sheet.blit(frames[i], frame * static_cast<int>(i), 0);
  return sheet;
}

// ---- the hall ----

Image hall() {
  constexpr int w = 320, h = 180, wall_bottom = 62;
  Image img(w, h);
  img.rect(0, 0, w, wall_bottom, pal::wall);
  // Roof beam with gold studs.
  img.rect(0, 0, w, 7, pal::wood);
  img.hline(0, w - 1, 7, pal::gold_dark);
  for (int x = 4; x < w; x += 12) img.rect(x, 2, 3, 3, pal::gold);
  // Lattice windows between the pillars.
  for (int wx : {38, 242}) {
    img.rect(wx, 16, 40, 30, pal::sky);
    for (int i = 0; i <= 40; i += 8) img.vline(wx + i, 16, 45, pal::wood_light);
    for (int j = 0; j <= 30; j += 6) img.hline(wx, wx + 40, 16 + j, pal::wood_light);
  }
  // Pillars.
  for (int px : {16, 96, 214, 294}) {
    img.rect(px, 8, 10, wall_bottom - 8, pal::pillar);
    img.vline(px + 7, 8, wall_bottom - 1, pal::wall_dark);
    img.rect(px - 2, 8, 14, 3, pal::gold);
    img.rect(px - 2, wall_bottom - 4, 14, 4, pal::gold_dark);
  }
  // Golden screen and throne on the dais.
  img.rect(122, 12, 76, 40, pal::gold_dark);
  img.rect(124, 14, 72, 36, pal::gold);
  for (int x = 128; x < 194; x += 8)
    for (int y = 18; y < 48; y += 8) img.rect(x, y, 4, 4, pal::gold_dark);
  img.rect(146, 30, 28, 24, pal::carpet);   // throne back
  img.rect(142, 44, 36, 10, pal::pillar);   // seat
  img.hline(142, 177, 44, pal::gold);
  // The plaque board the page writes its name on.
  img.rect(136, 1, 48, 12, pal::gold);
  img.rect(138, 3, 44, 8, pal::wood);
  // Floor tiles.
  for (int y = wall_bottom; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int ty = (y - wall_bottom) / 12, tx = (x + (ty % 2) * 8) / 16;
      bool edge = (y - wall_bottom) % 12 == 0 || (x + (ty % 2) * 8) % 16 == 0;
      img.set(x, y, edge ? pal::grout : ((tx + ty) % 2 ? pal::floor_a : pal::floor_b));
    }
  // Dais steps.
  for (int s = 0; s < 3; ++s) {
    img.rect(118 - s * 6, wall_bottom - 6 + s * 4, 84 + s * 12, 4, s % 2 ? pal::gold_dark : pal::gold);
  }
  // The red carpet down the middle of the hall.
  img.rect(140, wall_bottom + 6, 40, h - wall_bottom - 6, pal::carpet);
  img.vline(141, wall_bottom + 6, h - 1, pal::gold);
  img.vline(178, wall_bottom + 6, h - 1, pal::gold);
  for (int y = wall_bottom + 14; y < h; y += 16) img.rect(158, y, 4, 4, pal::gold);
  // Incense burners beside the carpet.
  for (int bx : {112, 200}) {
    img.rect(bx, 74, 8, 6, pal::gold);
    img.rect(bx + 1, 80, 1, 3, pal::gold_dark);
    img.rect(bx + 6, 80, 1, 3, pal::gold_dark);
    img.hline(bx - 1, bx + 8, 73, pal::gold_dark);
    img.set(bx + 3, 71, pal::paper_dark);
    img.set(bx + 4, 69, pal::paper_dark);
    img.set(bx + 3, 67, pal::paper_dark);
  }
  // Lanterns hanging at the sides.
  for (int lx : {60, 254}) {
    img.vline(lx + 3, 7, 52, pal::ink);
    img.rect(lx, 53, 8, 10, pal::bug);
    img.hline(lx, lx + 7, 53, pal::gold);
    img.hline(lx, lx + 7, 62, pal::gold);
  }
  return img;
}

// ---- the error bug ----

constexpr int bug_frame = 24, bug_columns = 12, bug_rows = 6;

Image bug_frame_at(int i) {
  Image f(bug_frame, bug_frame);
  const int step = i % 4, wiggle = i % 6 < 3 ? 0 : 1;
  const double pulse = 0.5 + 0.5 * std::sin(i * 2.0 * 3.14159265358979 / 24.0);
  const int bob = step % 2;
  // Legs, alternating sides.
  for (int leg = 0; leg < 3; ++leg) {
    int y = 10 + leg * 3 + bob;
    int reach = (leg + step) % 2 ? 3 : 2;
    f.hline(7 - reach, 7, y, pal::ink);
    f.hline(16, 16 + reach, y + ((leg + step) % 2), pal::ink);
  }
  // Shell and head.
  f.rect(8, 8 + bob, 8, 10, pal::bug);
  f.vline(11, 8 + bob, 17 + bob, pal::bug_dark);
  f.vline(12, 8 + bob, 17 + bob, pal::bug_dark);
  f.rect(9, 9 + bob, 2, 2, pal::bug_light);
  f.rect(9, 4 + bob, 6, 4, pal::bug_dark);
  f.set(10, 5 + bob, pal::ivory);
  f.set(13, 5 + bob, pal::ivory);
  // Antennae.
  f.vline(9 - wiggle, 1 + bob, 3 + bob, pal::ink);
  f.vline(14 + wiggle, 1 + bob, 3 + bob, pal::ink);
  f.outline();
  // A warning spark that flares and fades over the loop.
  if (pulse > 0.35) {
    f.vline(21, 2, 6, pulse > 0.7 ? pal::bug_light : pal::gold);
    f.set(21, 8, pulse > 0.7 ? pal::bug_light : pal::gold);
  }
  return f;
}

Image bug_sheet() {
  Image sheet(bug_frame * bug_columns, bug_frame * bug_rows);
  for (int i = 0; i < bug_columns * bug_rows; ++i)
    sheet.blit(bug_frame_at(i), (i % bug_columns) * bug_frame, (i / bug_columns) * bug_frame);
  return sheet;
}

// ---- panels and button ----

// A paper scroll between two wooden rollers: behind the activity list.
Image dynamics_panel() {
  constexpr int w = 160, h = 60;
  Image img(w, h);
  img.rect(4, 2, w - 8, h - 4, pal::paper);
  for (int y = 6; y < h - 4; y += 6) img.hline(10, w - 11, y, pal::paper_dark);
  for (int x : {0, w - 6}) {
    img.rect(x, 0, 6, h, pal::wood);
    img.vline(x + 1, 1, h - 2, pal::wood_light);
    img.rect(x, 0, 6, 2, pal::gold);
    img.rect(x, h - 2, 6, 2, pal::gold);
  }
  return img;
}

// Imperial yellow silk with a red and gold border: behind the edict box.
Image edict_panel() {
  constexpr int w = 160, h = 60;
  Image img(w, h);
  img.rect(0, 0, w, h, pal::carpet);
  img.rect(2, 2, w - 4, h - 4, pal::gold_dark);
  img.rect(3, 3, w - 6, h - 6, pal::silk);
  // Cloud scrolls in the corners.
  for (auto [cx, cy, dx, dy] : std::array<std::array<int, 4>, 4>{{{6, 6, 1, 1}, {w - 7, 6, -1, 1},
                                                                 {6, h - 7, 1, -1}, {w - 7, h - 7, -1, -1}}}) {
    for (int i = 0; i < 6; ++i) img.set(cx + i * dx, cy, pal::gold_dark);
    for (int i = 0; i < 6; ++i) img.set(cx, cy + i * dy, pal::gold_dark);
    img.set(cx + 2 * dx, cy + 2 * dy, pal::gold_dark);
  }
  return img;
}

// A red lacquer seal with a gold brush on it: the send button.
Image send_button() {
  constexpr int w = 40, h = 16;
  Image img(w, h);
  img.rect(1, 0, w - 2, h, pal::gold_dark);
  img.rect(0, 1, w, h - 2, pal::gold_dark);
  img.rect(2, 2, w - 4, h - 4, pal::carpet);
  img.hline(3, w - 4, 3, pal::pillar);
  // The brush, slanting up to the right, with its ink tip.
  for (int i = 0; i < 14; ++i) img.set(13 + i, 11 - i * 7 / 13, pal::gold);
  img.rect(11, 11, 3, 2, pal::ink);
  img.rect(26, 3, 2, 2, pal::wood_light);
  return img;
}

// ---- output ----

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  return static_cast<bool>(f.write(bytes.data(), static_cast<std::streamsize>(bytes.size())));
}

bool write_png(const std::filesystem::path& path, const Image& img) {
  std::string out;
  return kestro::tools::encode_png(img.bytes(), img.width(), img.height(), out) && write_file(path, out);
}

bool write_webp(const std::filesystem::path& path, const Image& img) {
  auto rgba = img.bytes();
  std::uint8_t* data = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), img.width(), img.height(), img.width() * 4, &data);
  if (size == 0) return false;
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return write_file(path, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--out") {
    std::fprintf(stderr, "usage: kestro_office_artwork --out DIR\n");
    return 2;
  }
  const std::filesystem::path out = argv[2];
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  bool ok = !ec;
  for (const Ministry& m : ministries) {
    const std::string base = "ministries_" + std::string(m.name);
    std::vector<Image> stand{minister(m, {}), minister(m, {.bow = 1}), minister(m, {.bow = 2}),
                             minister(m, {.bow = 1})};
    std::vector<Image> work;
    for (int i = 0; i < 10; ++i) work.push_back(minister(m, {.bow = i % 5 == 4 ? 1 : 0, .brush = i}));
    ok = ok && write_png(out / (base + "_stand.png"), strip(stand));
    ok = ok && write_png(out / (base + "_work.png"), strip(work));
    ok = ok && write_png(out / (base + "_lie.png"), lying_minister(m));
  }
  ok = ok && write_webp(out / "office_bg_small.webp", hall());
  ok = ok && write_webp(out / "error-bug-spritesheet-grid.webp", bug_sheet());
  ok = ok && write_webp(out / "governance-dynamics-bg.webp", dynamics_panel());
  ok = ok && write_webp(out / "imperial-bg.webp", edict_panel());
  ok = ok && write_png(out / "imperial-submit.png", send_button());
  if (!ok) {
    std::fprintf(stderr, "kestro_office_artwork: cannot write the images into %s\n", out.c_str());
    return 1;
  }
  return 0;
}
