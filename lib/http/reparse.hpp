// Beast's parser refuses two kinds of header that are still well-formed HTTP: a
// "Connection" value that is not a clean token list ("Connection: upgrade foo"), whose
// judge is the handler (the WebSocket upgrade), and a folded value longer than its 4 KiB
// fold buffer. Such a header block is parsed a second time, with every fold replaced by
// spaces (RFC 9112 5.2) and the Connection values set aside, which are then put back.
#pragma once

#include "http/request_parser.hpp"

namespace http {

// After the header read failed with error::bad_value or error::header_limit, with
// `parsedBytes` of the block consumed by the parser: parses the header block again (the part
// the parser took in before the failure, from its Request, and the rest still in
// `state.buffer`), puts the raw Connection and Proxy-Connection values back in their places,
// and consumes the block. False if the block is incomplete, longer than headerLimit, or does
// not parse that way either.
bool reparseLeniently(RequestState& state, std::size_t parsedBytes);

} // namespace http
