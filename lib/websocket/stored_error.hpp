// An error code as a held connection keeps it: eight bytes where boost::system::error_code
// takes twenty-four, for the two failures of every connection. It holds the codes the
// connection meets (system, generic and the WebSocket layer's read and write errors) and
// gives them back as error codes.
#pragma once

#include <cstdint>

#include <boost/system/error_code.hpp>

namespace websocket {

class StoredError {
public:
    StoredError() = default;
    // Any code of the four categories; a code of another category is kept as a system error
    // with the same value (none is ever made).
    StoredError(const boost::system::error_code& ec) noexcept; // NOLINT: stands in for one
    template <typename Enum>
        requires boost::system::is_error_code_enum<Enum>::value
    StoredError(Enum error) noexcept : StoredError(make_error_code(error)) // NOLINT
    {
    }

    boost::system::error_code code() const noexcept;
    operator boost::system::error_code() const noexcept { return code(); } // NOLINT
    explicit operator bool() const noexcept { return category_ != Category::none; }
    friend bool operator==(const StoredError& a, const StoredError& b) = default;

private:
    enum class Category : std::uint8_t { none, system, generic, read, write };

    std::int32_t value_ = 0;
    Category category_ = Category::none;
};

} // namespace websocket
