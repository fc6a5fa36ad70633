// Boost.JSON compiled once, header-only: for the JSON the tool writes, and the summaries
// "merge" reads back.
#include <boost/json/src.hpp>
