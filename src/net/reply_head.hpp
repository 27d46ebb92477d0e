// What of a handler's reply goes out as the head of the server's reply: the
// handler's fields in their order, less the framing fields (the server's own)
// and less any field whose value would break the head, then the framing.
#pragma once

#include "net/http_message.hpp"  // first: brings Boost.Asio in the order it needs

#include <spdlog/spdlog.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::net::detail {

// Content-Length, Transfer-Encoding and Connection: the server frames replies.
bool is_transport_header(http::field name);

// A line break in a value would let whatever a handler echoed into a header
// write headers of its own (response splitting); such a field is dropped.
bool is_sendable_value(std::string_view value);

// Drops, in place, what is_transport_header and is_sendable_value keep out.
void drop_unsendable_headers(http::fields& fields);

// The same rule, copying into a message that a Beast serializer writes.
template <class Message>
void copy_headers(const http::fields& from, Message& to) {
  for (const auto& field : from) {
    if (is_transport_header(field.name())) continue;
    if (!is_sendable_value(to_std_view(field.value()))) {
      spdlog::error("http server: header {} dropped: its value holds a line break", to_std_view(field.name_string()));
      continue;
    }
    to.insert(field.name_string(), field.value());
  }
}

// 1xx, 204 and 304 replies carry no body.
bool status_allows_body(http::status status);

// Writes into `out` the head that Beast writes for a string-body reply after
// keep_alive() and prepare_payload(): the status line, `fields` in order (as
// drop_unsendable_headers left them), Connection where the version's default
// is not what is meant, Content-Length, and the blank line.
void write_reply_head(std::string& out, http::status status, unsigned version, const http::fields& fields,
                      bool keep_alive, std::uint64_t body_size);

}  // namespace kestro::net::detail
