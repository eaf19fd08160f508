// Boost.URL's compiled part, built into this program rather than linked as a library.
#include <boost/url/src.hpp>
