// Beast refuses a request whose "Connection" header is not a clean token list, as in
// "Connection: upgrade foo". Such a request is still well-formed HTTP, and its handler (the
// WebSocket upgrade) should judge it: parse it again with those values set aside, then
// put them back unchanged.
#pragma once

#include "http/request_state.hpp"

namespace http {

// After the header read failed with error::bad_value: parses the header block again (what
// the parser took in before the failure, and the rest still in `state.buffer`) with every
// "Connection" and "Proxy-Connection" value blanked, restores the values, and consumes the
// header bytes. False if that does not parse either.
bool reparseWithRawConnectionValues(RequestState& state);

} // namespace http
