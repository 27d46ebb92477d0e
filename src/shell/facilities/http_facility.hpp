// HTTP requests on behalf of the pages ("plugin:http|..."): fetch (prepare a
// request, answer its id), fetch_send (send it, answer the final response's
// head and the id of its body), fetch_read_body (the next piece of the body,
// with a trailing flag byte: 0 for a piece, 1 at the end), fetch_cancel and
// fetch_cancel_body.
//
// The URL must be admitted by the call's URL scope, and so must every
// redirect target: redirects are followed here, one by one, so that a
// permitted address cannot hand the request on to one the scope refuses.
// Credentials (Authorization, Cookie) are not carried to another origin.
// A body is streamed: the transfer pauses while the page does not read.
#pragma once

#include "shell/app.hpp"

namespace kestro::shell::facilities {

inline constexpr int default_max_redirections = 10;

void register_http_facility(App& app);

}  // namespace kestro::shell::facilities
