/*
 * Turns a handler's header fields into the bytes that open a reply. drop_unsendable_headers must
 * run before write_reply_head, which copies names and values unchecked. The writer adds its own
 * Connection and Content-Length, so a handler's copies left in place would go out beside them.
 */
#include "net/reply_head.hpp"

#include <boost/beast/http/field.hpp>
#include <charconv>
#include <cstring>

namespace kestro::net::detail {

bool is_transport_header(http::field name) {
  return name == http::field::content_length || name == http::field::transfer_encoding ||
         name == http::field::connection;
}

bool is_sendable_value(std::string_view value) {
  // memchr scans a word at a time; a loop over the characters costs more on
  // every header of every reply.
  for (char unsendable : {'\r', '\n', '\0'})
    if (std::memchr(value.data(), unsendable, value.size())) return false;
  return true;
}

void drop_unsendable_headers(http::fields& fields) {
  // erase returns the element after the removed one, so the iterator is advanced only when a field
  // is kept.
  for (auto it = fields.begin(); it != fields.end();) {
    if (is_transport_header(it->name())) {
      it = fields.erase(it);
    } else if (!is_sendable_value(to_std_view(it->value()))) {
      spdlog::error("http server: header {} dropped: its value holds a line break", to_std_view(it->name_string()));
      it = fields.erase(it);
    } else {
      ++it;
    }
  }
}

bool status_allows_body(http::status status) {
  return http::to_status_class(status) != http::status_class::informational && status != http::status::no_content &&
         status != http::status::not_modified;
}

void write_reply_head(std::string& out, http::status status, unsigned version, const http::fields& fields,
                      bool keep_alive, std::uint64_t body_size) {
  out.clear();
  const unsigned code = static_cast<unsigned>(status);
  // The digits are written over fixed places in this template: 5 and 7 take the version, 9 to 11
  // the status. Version 10 with code 404 gives "HTTP/1.0 404 ".
  char line[] = "HTTP/1.1 200 ";
  line[5] = static_cast<char>('0' + version / 10 % 10);
  line[7] = static_cast<char>('0' + version % 10);
  line[9] = static_cast<char>('0' + code / 100 % 10);
  line[10] = static_cast<char>('0' + code / 10 % 10);
  line[11] = static_cast<char>('0' + code % 10);
  // One less than the array's size leaves out the terminating null.
  out.append(line, sizeof line - 1);
  out += to_std_view(http::obsolete_reason(status));
  out += "\r\n";
  for (const auto& field : fields) {
    out += to_std_view(field.name_string());
    out += ": ";
    out += to_std_view(field.value());
    out += "\r\n";
  }
  // HTTP/1.1 keeps a connection open unless told otherwise, HTTP/1.0 the reverse.
  if (version < 11) {
    if (keep_alive) out += "Connection: keep-alive\r\n";
  } else if (!keep_alive) {
    out += "Connection: close\r\n";
  }
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, body_size).ptr;
  out += "Content-Length: ";
  out.append(digits, end);
  out += "\r\n\r\n";
}

}  // namespace kestro::net::detail
