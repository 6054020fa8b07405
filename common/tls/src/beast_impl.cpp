// Boost.Beast's compiled parts and Boost.Asio's TLS parts, built exactly once for every user of
// Beast and asio::ssl in the program (Asio's own sources are built in common_kit).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
