// Boost.URL's compiled parts, built into common_url exactly once.
#include <boost/url/src.hpp>
