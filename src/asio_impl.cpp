// The one translation unit that compiles Asio, Asio SSL and Beast. Everything
// else includes their headers with *_SEPARATE_COMPILATION defined and links
// against this object, so the heavy template code is built once.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
