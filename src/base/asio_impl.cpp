// The one translation unit that compiles Asio. Everything else includes its
// headers with BOOST_ASIO_SEPARATE_COMPILATION defined and links against this
// object, so the heavy template code is built once.
#include <boost/asio/impl/src.hpp>
