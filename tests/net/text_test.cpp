/*
 * Table tests for two conversions: a numeric HTTP status into its code and phrase, and a body's
 * raw bytes into UTF-8 text by the charset its Content-Type names.
 */
#include <gtest/gtest.h>

#include "net/body_text.hpp"
#include "net/status_text.hpp"

using namespace kestro::net;

// Status texts as messages quote them, with the marker for unregistered codes.
TEST(StatusText, NamesRegisteredCodesAndMarksOthers) {
  struct Case {
    int code;
    const char* text;
  };
  // 299, 306 and 599 have no phrase to quote, so the number stays and the marker takes the
  // phrase's place.
  const Case cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {206, "206 Partial Content"},
      {302, "302 Found"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {416, "416 Range Not Satisfiable"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {299, "299 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text) << c.code;
}

// A body becomes text by its declared charset; what cannot be decoded turns
// into U+FFFD, one per maximal broken sequence, and nothing is lost around it.
TEST(BodyText, DecodesByCharsetAndReplacesWhatCannotBeDecoded) {
  struct Case {
    const char* name;
    // nullopt stands for a body that came without a Content-Type; it is read as UTF-8.
    std::optional<std::string_view> content_type;
    std::string body;
    std::string text;
  };
  // How many U+FFFD (EF BF BD) come out depends on how far a sequence could still have been valid.
  // E4 B8 is a good start cut short and gives one; ED cannot be followed by A0, so ED A0 80 gives
  // three. The stray-byte literals are split because \xFF directly before a b would be read as one
  // longer hex escape.
  const Case cases[] = {
      {"plain UTF-8", std::nullopt, "h\xC3\xA9llo \xE4\xB8\xAD", "h\xC3\xA9llo \xE4\xB8\xAD"},
      {"stray byte", "text/plain",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut-off sequence at the end", "text/plain; charset=utf-8", "ab\xE4\xB8", "ab\xEF\xBF\xBD"},
      {"surrogate code point", std::nullopt, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong encoding", std::nullopt, "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"latin-1 label", "text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"quoted label", "text/html; charset=\"windows-1252\"", "\x80", "\xE2\x82\xAC"},
      {"gbk", "text/plain;charset=GBK", "\xD6\xD0", "\xE4\xB8\xAD"},
      {"broken gbk", "text/plain;charset=GBK", "a\xD6", "a\xEF\xBF\xBD"},
      {"unknown label read as UTF-8", "text/plain; charset=no-such-charset", "x\xFF", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.content_type, c.body), c.text) << c.name;
}
