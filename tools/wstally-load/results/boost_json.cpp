// Boost.JSON compiled once, header-only, for reading summaries back in "merge".
#include <boost/json/src.hpp>
