// Boost.Beast's own code (the HTTP parser and fields, the WebSocket framing
// and its deflate), compiled once here: the build defines
// BOOST_BEAST_SEPARATE_COMPILATION, so the files that use Beast see only its
// declarations and templates instead of each compiling them again.
#include "util/asio.hpp"  // first: Boost.Asio needs what it brings in

#include <boost/beast/src.hpp>
