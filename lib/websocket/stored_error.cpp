/*
 * Packs an error code into a category tag and a 32-bit value and rebuilds it on request. The
 * constructor picks the tag by comparing ec.category() with the known category objects, and code()
 * maps the tag back to the matching object.
 */
#include "websocket/stored_error.hpp"

#include "websocket/error.hpp"

namespace websocket {

StoredError::StoredError(const boost::system::error_code& ec) noexcept : value_(ec.value())
{
    // Success is tested first, whatever its category; code() then gives back a default error_code.
    if (!ec)
        category_ = Category::none;
    else if (ec.category() == readErrorCategory())
        category_ = Category::read;
    else if (ec.category() == writeErrorCategory())
        category_ = Category::write;
    else if (ec.category() == boost::system::generic_category())
        category_ = Category::generic;
    else
        category_ = Category::system;
}

boost::system::error_code StoredError::code() const noexcept
{
    switch (category_) {
    case Category::none: return {};
    case Category::system: return {value_, boost::system::system_category()};
    case Category::generic: return {value_, boost::system::generic_category()};
    case Category::read: return {value_, readErrorCategory()};
    case Category::write: return {value_, writeErrorCategory()};
    }
    return {};
}

} // namespace websocket
