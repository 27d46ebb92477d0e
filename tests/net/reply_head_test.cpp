#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "net/reply_head.hpp"

using namespace kestro;
using namespace kestro::net;

namespace {

// What Beast's own serializer writes for the reply, framed by keep_alive()
// and prepare_payload() as the server framed replies before it wrote heads
// itself: the reference the head writer must match byte for byte.
std::string beast_reply(http::status status, unsigned version, http::fields fields, bool keep_alive,
                        const std::string& body) {
  http::response<http::string_body> message{status, version};
  message.base() = http::response_header<>(std::move(fields));
  message.result(status);
  message.version(version);
  message.body() = body;
  message.keep_alive(keep_alive);
  message.prepare_payload();
  std::ostringstream out;
  out << message;
  return out.str();
}

http::fields fields_of(std::vector<std::pair<std::string, std::string>> pairs) {
  http::fields fields;
  for (auto& [name, value] : pairs) fields.insert(name, value);
  return fields;
}

}  // namespace

// The head matches Beast's for every framing the server uses: both versions
// kept alive or not, bodies empty and not, statuses with and without their
// registered reason, and the handler's own framing fields replaced.
TEST(ReplyHead, IsWhatBeastWrites) {
  struct Case {
    const char* name;
    http::status status;
    unsigned version;
    bool keep_alive;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };
  const Case cases[] = {
      {"1.1 kept alive", http::status::ok, 11, true, {{"Content-Type", "application/json"}, {"Vary", "Origin"}}, "{}"},
      {"1.1 closing", http::status::not_found, 11, false, {{"Content-Type", "text/plain"}}, "Not Found"},
      {"1.0 kept alive", http::status::ok, 10, true, {{"X-A", "1"}}, "abc"},
      {"1.0 closing", http::status::forbidden, 10, false, {}, "no"},
      {"empty body", http::status::ok, 11, true, {{"Access-Control-Allow-Origin", "kestro://localhost"}}, ""},
      {"no content", http::status::no_content, 11, true, {}, ""},
      {"unregistered status", static_cast<http::status>(599), 11, true, {}, "x"},
      {"handler's framing fields dropped",
       http::status::ok,
       11,
       true,
       {{"Content-Length", "99"}, {"Connection", "close"}, {"Transfer-Encoding", "chunked"}, {"X-Kept", "yes"}},
       "body"},
      {"duplicate names keep their order", http::status::ok, 11, true, {{"Vary", "a"}, {"X-B", "b"}, {"Vary", "c"}}, ""},
  };
  for (const auto& c : cases) {
    http::fields fields = fields_of(c.fields);
    detail::drop_unsendable_headers(fields);
    std::string ours;
    detail::write_reply_head(ours, c.status, c.version, fields, c.keep_alive, c.body.size());
    http::fields reference_fields = fields_of(c.fields);
    detail::drop_unsendable_headers(reference_fields);
    EXPECT_EQ(ours + c.body, beast_reply(c.status, c.version, std::move(reference_fields), c.keep_alive, c.body))
        << c.name;
  }
}
