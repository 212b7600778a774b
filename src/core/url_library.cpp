// Boost.URL's implementation, compiled into the program instead of linked as libboost_url: a start parses URLs
// (the navigation policy, the web application's origin), and the shared library cost every start its mapping and
// the relocation of its symbols before main(). Built on its own, outside any unity file, as the header asks.
#include <boost/url/src.hpp>
