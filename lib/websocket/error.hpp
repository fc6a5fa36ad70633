// Every refusal and failure text of the WebSocket layer, once, as error codes whose
// message() is the exact text.
#pragma once

#include <boost/system/error_code.hpp>

namespace websocket {

enum class UpgradeError {
    noUpgradeToken = 1,   // 'upgrade' token not found in 'Connection' header
    noWebsocketToken,     // 'websocket' token not found in 'Upgrade' header
    methodNotGet,
    unsupportedVersion,
    badKey,
    dataBeforeHandshake,
};

enum class ReadError {
    closed = 1,     // the peer's close frame was received (and echoed)
    abnormalClose,  // end of stream: 1006
    protocol,       // a 1002 close was sent
    length,         // a 64-bit length with its top bit set, or a message past 2^63 - 1 bytes
};

enum class WriteError {
    closeSent = 1,  // a close frame has gone out: no more frames
    wouldBlock,     // the send buffer could not take the whole frame at once
};

const boost::system::error_category& upgradeErrorCategory();
const boost::system::error_category& readErrorCategory();
const boost::system::error_category& writeErrorCategory();
boost::system::error_code make_error_code(UpgradeError error);
boost::system::error_code make_error_code(ReadError error);
boost::system::error_code make_error_code(WriteError error);

} // namespace websocket

template <>
struct boost::system::is_error_code_enum<websocket::UpgradeError> : std::true_type {};
template <>
struct boost::system::is_error_code_enum<websocket::ReadError> : std::true_type {};
template <>
struct boost::system::is_error_code_enum<websocket::WriteError> : std::true_type {};
