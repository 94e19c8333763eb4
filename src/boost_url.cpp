// Boost.URL, compiled into the programs instead of linked from the system's
// libboost_url.
//
// One of its sources includes <iostream> without using it. With libstdc++
// before GCC 13, every file that includes <iostream> carries a static
// std::ios_base::Init, which sets up the standard streams and the whole
// classic locale (every facet, narrow and wide) before main: about 44,000
// instructions and a few dozen pages at every start, for streams this
// program never uses. Marking <iostream> as already included leaves those
// sources what they use (<ostream> and <istream> are included on their own)
// without the start-up work. Code that does use the streams includes
// <iostream> itself and gets its std::ios_base::Init as always.
#include <version>  // names the standard library in use

#if defined(__GLIBCXX__) && __GNUC__ < 13 && !defined(_GLIBCXX_IOSTREAM)
#define _GLIBCXX_IOSTREAM 1
#define HALVO_BOOST_URL_NO_IOSTREAM 1
#endif

#include <boost/url/src.hpp>

#ifdef HALVO_BOOST_URL_NO_IOSTREAM
#undef _GLIBCXX_IOSTREAM
#endif
