// A request head as handlers see it: method, target, version and every header field in the
// order received. It keeps its own copy of the bytes, so no part of it has a size limit but
// the header block's, and nothing in it points into the parser or its read buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream> // Beast's verb.hpp streams a verb but does not include it
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>
#include <boost/container/small_vector.hpp>

namespace http {

class Request {
public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };
    class FieldIterator;

    Request() = default;
    // `version` as 10 * major + minor: 11 for HTTP/1.1.
    Request(std::string_view method, std::string_view target, unsigned version);

    boost::beast::http::verb method() const { return verb_; }
    std::string_view methodString() const { return view(method_); }
    std::string_view target() const { return view(target_); }
    unsigned version() const { return version_; }

    std::size_t fieldCount() const { return fields_.size(); }
    Field field(std::size_t index) const { return {view(fields_[index].name), view(fields_[index].value)}; }
    FieldIterator begin() const;
    FieldIterator end() const;

    // The first value of the field `name` (ASCII letters compared without regard to case);
    // "" when there is none.
    std::string_view value(std::string_view name) const;
    bool has(std::string_view name) const;

    void setMethod(std::string_view method);

    // Appends one field after the others; any length.
    void appendField(std::string_view name, std::string_view value);
    // Removes every field named `name` (ASCII case ignored); absent names are fine.
    void eraseFields(std::string_view name);
    // eraseFields(name), then appendField(name, value).
    void setField(std::string_view name, std::string_view value);
    // Gives field `index` another value, in its place.
    void replaceValue(std::size_t index, std::string_view value);

private:
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    struct FieldSpans {
        Span name;
        Span value;
    };

    Span store(std::string_view text);
    std::string_view view(Span span) const { return {text_.data() + span.offset, span.size}; }

    std::string text_; // every stored part, one after another
    // A request of up to 16 fields, as nearly every one is, needs no allocation for them.
    boost::container::small_vector<FieldSpans, 16> fields_;
    Span method_;
    Span target_;
    unsigned version_ = 11;
    boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
};

class Request::FieldIterator {
public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;

    FieldIterator(const Request& request, std::size_t index) : request_(&request), index_(index) {}
    Field operator*() const { return request_->field(index_); }
    FieldIterator& operator++()
    {
        ++index_;
        return *this;
    }
    bool operator==(const FieldIterator& other) const { return index_ == other.index_; }

private:
    const Request* request_;
    std::size_t index_;
};

inline Request::FieldIterator Request::begin() const
{
    return {*this, 0};
}

inline Request::FieldIterator Request::end() const
{
    return {*this, fields_.size()};
}

// ASCII letters compared without regard to case, as header names are.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace http
