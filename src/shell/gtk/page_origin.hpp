// The origin of an address as a page sees it: "scheme://host[:port]", with
// the default port of http and https left out. Our own view of it, taken
// from the address the web view reports, never from what a page says.
#pragma once

#include <string>
#include <string_view>

namespace kestro::shell::gtk {

// Empty for addresses without a host ("about:blank", "data:...") and for
// text that is no address at all.
std::string origin_of(std::string_view uri);

// The lower-case scheme, or empty.
std::string scheme_of(std::string_view uri);

}  // namespace kestro::shell::gtk
