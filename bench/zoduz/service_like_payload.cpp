#include "service_like_payload.hpp"

#include <array>
#include <cstring>
#include <random>
#include <string_view>

namespace kestro::bench {
namespace {

using Random = std::mt19937_64;

constexpr std::array<std::string_view, 48> vocabulary{
    "const", "function", "return", "export", "import", "from", "async", "await", "if", "else", "for", "of",
    "new", "this", "null", "undefined", "true", "false", "=>", "===", "{", "}", "(", ")", ";", ",", ".",
    "request", "response", "session", "message", "config", "handler", "payload", "status", "error",
    "agent", "model", "stream", "token", "options", "value", "result", "index", "length", "push", "map",
    "filter"};

std::uint64_t between(Random& random, std::uint64_t low, std::uint64_t high) {
  return low + random() % (high - low + 1);
}

// Source-like lines: words of a small vocabulary, indentation, now and then
// a quoted identifier that is seldom repeated. Deflate gets about 3 to 4 : 1.
std::string text_of(Random& random, std::uint64_t size) {
  std::string text;
  text.reserve(size + 128);
  while (text.size() < size) {
    text.append(between(random, 0, 4) * 2, ' ');
    const std::uint64_t words = between(random, 3, 12);
    for (std::uint64_t w = 0; w < words; ++w) {
      if (random() % 9 == 0) {
        text += "\"id_";
        text += std::to_string(random() % 100000);
        text += '"';
      } else {
        text += vocabulary[random() % vocabulary.size()];
      }
      text += ' ';
    }
    text += '\n';
  }
  text.resize(size);
  return text;
}

// Machine-code-like: short runs of bytes from a skewed distribution (opcodes
// and small offsets are common), zero padding between sections, and string
// tables. Deflate gets about 2 : 1.
std::string binary_of(Random& random, std::uint64_t size) {
  std::string bytes;
  bytes.reserve(size + 4096);
  std::geometric_distribution<int> skewed(0.04);
  while (bytes.size() < size) {
    switch (random() % 8) {
      case 0: bytes.append(between(random, 16, 512), '\0'); break;
      case 1: bytes += text_of(random, between(random, 64, 1024)); break;
      default:
        for (std::uint64_t n = between(random, 256, 4096); n > 0; --n)
          bytes += static_cast<char>(skewed(random) & 0xFF);
    }
  }
  bytes.resize(size);
  return bytes;
}

std::string noise_of(Random& random, std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t at = 0; at < size; at += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + at, &word, std::min<std::uint64_t>(8, size - at));
  }
  return bytes;
}

// One reference reader fails Zstandard entries whose size is a multiple of
// 128 KiB; such sizes would measure its failure instead of its speed.
std::uint64_t avoiding_block_multiples(std::uint64_t size) { return size % (128 * 1024) == 0 ? size + 1 : size; }

// Splits `total` into pieces of [low, high] bytes (the last one may be smaller).
std::vector<std::uint64_t> pieces(Random& random, std::uint64_t total, std::uint64_t low, std::uint64_t high) {
  std::vector<std::uint64_t> sizes;
  while (total > 0) {
    const std::uint64_t size = std::min(total, between(random, low, high));
    sizes.push_back(avoiding_block_multiples(size));
    total -= size;
  }
  return sizes;
}

}  // namespace

std::vector<PayloadFile> service_like_files(const PayloadShape& shape) {
  Random random(1906);
  std::vector<PayloadFile> files;
  files.push_back({"kestro.exe", binary_of(random, avoiding_block_multiples(shape.executable_bytes)), 0755});

  int n = 0;
  for (auto size : pieces(random, shape.library_bytes, 1'000'000, 4'000'000))
    files.push_back({"lib/libservice-" + std::to_string(n++) + ".so", binary_of(random, size), 0755});

  static constexpr std::array<std::string_view, 4> text_folders{"resources/web/assets/", "resources/skills/",
                                                               "resources/locales/", "resources/templates/"};
  static constexpr std::array<std::string_view, 4> text_suffixes{".js", ".md", ".json", ".html"};
  n = 0;
  for (auto size : pieces(random, shape.text_bytes, 1'000, 100'000)) {
    const std::size_t kind = random() % text_folders.size();
    files.push_back({std::string(text_folders[kind]) + "file-" + std::to_string(n++) + std::string(text_suffixes[kind]),
                     text_of(random, size)});
  }

  n = 0;
  for (auto size : pieces(random, shape.media_bytes, 100'000, 4'000'000))
    files.push_back({"resources/media/image-" + std::to_string(n++) + ".png", noise_of(random, size)});
  return files;
}

std::uint64_t total_bytes(const std::vector<PayloadFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.data.size();
  return total;
}

}  // namespace kestro::bench
