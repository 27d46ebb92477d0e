// Boost.Asio's own code (its scheduler, reactor, socket and error functions),
// compiled once here: the build defines BOOST_ASIO_SEPARATE_COMPILATION, so
// the files that use Asio see only its declarations and templates instead of
// each compiling its inline functions again.
#include "util/asio.hpp"

#include <boost/asio/impl/src.hpp>
