// The one translation unit that compiles Asio's TLS layer and Beast (see
// base/asio_impl.cpp for Asio itself).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
