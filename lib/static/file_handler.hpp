// Serves a FileSet over HTTP: the answer to a request is decided by a pure function, then
// written through the request's Exchange.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/exchange.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/types.hpp"
#include "static/file_set.hpp"

namespace staticfiles {

struct Header {
    std::string_view name;
    std::string value;
};

struct Reply {
    unsigned status = 200;
    std::vector<Header> headers; // set in this order
    // A slice of the file's bytes, or a body built for this request (multipart).
    std::variant<std::string_view, std::string> body;
    // Answer with the plain-text error reply; the body is its text.
    bool plainError = false;

    std::string_view bodyView() const;
};

Reply decideReply(const FileSet& files, const http::Request& request);

http::Task<void> serveFile(const FileSet& files, const http::Request& request, http::Exchange& exchange);

// `files` must outlive the handler.
http::Handler staticFileHandler(const FileSet& files);

} // namespace staticfiles
