// Base64 as the update signatures and the pages' request bodies carry it.
#include <gtest/gtest.h>

#include "util/crypto.hpp"

using namespace kestro;

TEST(Base64, IsReadStrictly) {
  // A text of the right length and alphabet can still be refused for its last letter. R is 17,
  // 010001 in bits, and the single byte of YR== takes only the top two of them, so the other four
  // must be zero, as they are in Q (010000).
  struct Case {
    const char* text;
    const char* decoded;  // nullptr: refused
  } cases[] = {
      {"", nullptr},        {"YQ==", "a"},   {"YWI=", "ab"},    {"YWJj", "abc"},  {"YWJjZA==", "abcd"},
      {"YQ", nullptr},      {"YQ=", nullptr}, {"YR==", nullptr}, {"YWJ=", nullptr}, {"Y===", nullptr},
      {"YW Jj", nullptr},   {"YWJj\n", nullptr}, {"YQ==YQ==", nullptr}, {"YW-j", nullptr}, {"YW_j", nullptr},
  };
  for (const auto& c : cases) {
    auto decoded = util::base64_decode(c.text);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << '"' << c.text << "\": " << decoded.error();
      EXPECT_EQ(*decoded, c.decoded) << c.text;
    } else {
      EXPECT_FALSE(decoded) << '"' << c.text << '"';
    }
  }
}

TEST(Base64, EveryByteStringComesBack) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 1, 2 and 3 end in two, one and no padding signs.
  for (std::size_t n : {1, 2, 3, 4, 255, 256}) {
    const std::string bytes = all.substr(0, n);
    auto back = util::base64_decode(util::base64_encode(bytes));
    ASSERT_TRUE(back) << n << ": " << back.error();
    EXPECT_EQ(*back, bytes) << n;
  }
}
