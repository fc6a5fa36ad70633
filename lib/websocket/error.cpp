// The three error categories of the WebSocket layer and the exact text of each code.
#include "websocket/error.hpp"

#include <string>

namespace websocket {
namespace {

// Turns the integer of an error_code back into text: make_error_code stores an UpgradeError as a
// plain int, and message() casts it back to the enum to pick the string. It has no data members,
// so one const object can serve all threads.
class UpgradeErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "websocket.upgrade"; }

    std::string message(int value) const override
    {
        switch (static_cast<UpgradeError>(value)) {
        case UpgradeError::noUpgradeToken:
            return "websocket: the client is not using the websocket protocol: "
                   "'upgrade' token not found in 'Connection' header";
        case UpgradeError::noWebsocketToken:
            return "websocket: the client is not using the websocket protocol: "
                   "'websocket' token not found in 'Upgrade' header";
        case UpgradeError::methodNotGet:
            return "websocket: the client is not using the websocket protocol: request method is not GET";
        case UpgradeError::unsupportedVersion:
            return "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
        case UpgradeError::badKey:
            return "websocket: not a websocket handshake: "
                   "'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length";
        case UpgradeError::dataBeforeHandshake:
            return "websocket: client sent data before handshake is complete";
        }
        // Reached for a value that matches no enumerator, since an error_code can hold any int:
        // the enumerators run from 1 to 6, so message(7) ends here. With no default label, a
        // compiler can warn when a new enumerator lacks its case.
        return "websocket: unknown upgrade error";
    }
};

class ReadErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "websocket.read"; }

    std::string message(int value) const override
    {
        switch (static_cast<ReadError>(value)) {
        case ReadError::closed:
            return "websocket: close received";
        case ReadError::abnormalClose:
            return "websocket: close 1006 (abnormal closure): unexpected EOF";
        case ReadError::protocol:
            return "websocket: protocol error";
        case ReadError::length:
            return "websocket: frame length too large";
        }
        return "websocket: unknown read error";
    }
};

// Its numbers overlap those of the other two categories: 1 is closeSent here, closed for reads and
// noUpgradeToken for upgrades. Only value and category together identify an error.
class WriteErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "websocket.write"; }

    std::string message(int value) const override
    {
        switch (static_cast<WriteError>(value)) {
        case WriteError::closeSent:
            return "websocket: close sent";
        case WriteError::wouldBlock:
            return "websocket: send buffer full";
        }
        return "websocket: unknown write error";
    }
};

} // namespace

const boost::system::error_category& upgradeErrorCategory()
{
    // Boost compares these categories by identity, so there must be a single object of each;
    // StoredError's constructor relies on that when it tests ec.category(). A function-local
    // static is built once, on first use, even when threads race for it.
    static const UpgradeErrorCategory category;
    return category;
}

const boost::system::error_category& readErrorCategory()
{
    static const ReadErrorCategory category;
    return category;
}

const boost::system::error_category& writeErrorCategory()
{
    static const WriteErrorCategory category;
    return category;
}

// Argument-dependent lookup finds this overload when an UpgradeError is converted to an
// error_code, so it must stay in the namespace of the enum.
boost::system::error_code make_error_code(UpgradeError error)
{
    return {static_cast<int>(error), upgradeErrorCategory()};
}

boost::system::error_code make_error_code(ReadError error)
{
    return {static_cast<int>(error), readErrorCategory()};
}

boost::system::error_code make_error_code(WriteError error)
{
    return {static_cast<int>(error), writeErrorCategory()};
}

} // namespace websocket
