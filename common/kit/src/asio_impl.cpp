// Boost.Asio's own sources, compiled once for every user of the kit (separate compilation).
#include <boost/asio/impl/src.hpp>
