/*
 * Answers requests for files out of a FileSet. decideReply() works out the complete answer as a
 * Reply value, without touching the connection: it maps the target to a name, settles redirects
 * and errors, and leaves the file itself to replyContent(), which applies preconditions and
 * ranges. serveFile() then copies the headers to the Exchange and sends the body. Keeping decision
 * and sending apart means each early return in decideReply() is a finished answer.
 */
#include "static/file_handler.hpp"

#include <boost/system/errc.hpp>

#include "http/clean_path.hpp"
#include "http/target.hpp"
#include "static/byte_range.hpp"
#include "static/preconditions.hpp"

namespace staticfiles {
namespace {

namespace beast_http = boost::beast::http;

// The plainError flag makes serveFile() send this through replyError() instead of respond().
Reply replyPlainError(unsigned status, std::string_view text)
{
    Reply reply;
    reply.status = status;
    reply.body = text;
    reply.plainError = true;
    return reply;
}

// Serves failures of both open() and stat(). Any error other than the two named ones becomes a
// 500, which does not reveal its cause to the client.
Reply replyOpenError(const boost::system::error_code& ec)
{
    namespace errc = boost::system::errc;
    if (ec == errc::no_such_file_or_directory)
        return replyPlainError(404, "404 page not found");
    if (ec == errc::permission_denied)
        return replyPlainError(403, "403 Forbidden");
    return replyPlainError(500, "500 Internal Server Error");
}

Reply replyEmpty(unsigned status)
{
    Reply reply;
    reply.status = status;
    return reply;
}

// A relative redirect, so that it still points the right way behind a prefix-stripping proxy.
Reply redirectLocally(std::string location, std::string_view query)
{
    // The query is the raw text from the target, still encoded, so it can be appended as it
    // stands.
    if (!query.empty()) {
        location += '?';
        location += query;
    }
    Reply reply = replyEmpty(301);
    reply.headers.push_back({"Location", std::move(location)});
    return reply;
}

// The last element of a slash-separated path: trailing slashes do not count, "" gives
// ".", and a path of slashes only gives "/".
std::string_view baseName(std::string_view path)
{
    if (path.empty())
        return ".";
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty())
        return "/";
    // For "/docs/a.html/" the loop above leaves "/docs/a.html", and the part after the last slash
    // is "a.html".
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Knows HTML only; an empty result tells the caller to set no Content-Type for the file. Case does
// not matter: "INDEX.HTML" is matched as ".html".
std::string_view contentTypeFor(std::string_view name)
{
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    std::string extension(name.substr(dot));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (extension == ".html" || extension == ".htm")
        return "text/html; charset=utf-8";
    return {};
}

// Preconditions come first, since a 412 or 304 must go out whatever the ranges say. What remains
// is one of three shapes: the whole file, a single range, or a multipart body.
Reply replyContent(const File& file, const FileInfo& info, const http::Request& request)
{
    const auto method = request.method();
    const bool safeMethod = method == beast_http::verb::get || method == beast_http::verb::head;
    PreconditionOutcome outcome =
        checkPreconditions(safeMethod, {request.value("If-Match"), request.value("If-None-Match"),
                                        request.value("Range"), request.value("If-Range")});
    switch (outcome.kind) {
    case PreconditionOutcome::Kind::failed: return replyEmpty(412);
    case PreconditionOutcome::Kind::notModified: return replyEmpty(304);
    case PreconditionOutcome::Kind::proceed: break;
    }

    const std::string_view content = file.contents();
    const auto size = static_cast<std::int64_t>(info.size);
    // Uses the range from the outcome, not the request header, so checkPreconditions() decides
    // whether a range still applies. An empty one parses to no ranges, which means the whole file.
    auto parsed = parseRange(outcome.range, size);
    std::vector<ByteRange> ranges;
    if (parsed) {
        ranges = std::move(*parsed);
    } else if (parsed.error() == RangeError::noOverlap && size == 0) {
        // Some clients send a range with every request; an empty file is simply sent whole.
    } else {
        Reply reply = replyPlainError(416, parsed.error() == RangeError::noOverlap
                                               ? "invalid range: failed to overlap"
                                               : "invalid range");
        if (parsed.error() == RangeError::noOverlap)
            reply.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
        return reply;
    }
    // More bytes asked for than the whole file holds: a broken client or an attack.
    if (sumLengths(ranges) > size)
        ranges.clear();

    Reply reply;
    std::string_view contentType = contentTypeFor(info.name);
    // A single range is sent bare, with its position in the reply's own Content-Range header. With
    // several, position and file type move into the parts, and the reply's Content-Type carries
    // the boundary needed to split them.
    if (ranges.size() == 1) {
        reply.status = 206;
        if (!contentType.empty())
            reply.headers.push_back({"Content-Type", std::string(contentType)});
        reply.headers.push_back({"Content-Range", formatContentRange(ranges.front(), size)});
        reply.body = content.substr(static_cast<std::size_t>(ranges.front().start),
                                    static_cast<std::size_t>(ranges.front().length));
    } else if (ranges.size() > 1) {
        reply.status = 206;
        std::string boundary = makeBoundary();
        reply.headers.push_back({"Content-Type", "multipart/byteranges; boundary=" + boundary});
        reply.body = formatMultipart(content, ranges, contentType, boundary);
    } else {
        // Also reached when the ranges were cleared above: "bytes=0-,0-" on a 100-byte file adds
        // up to 200, so the file is sent once, whole. The status stays at Reply's default.
        if (!contentType.empty())
            reply.headers.push_back({"Content-Type", std::string(contentType)});
        reply.body = content;
    }
    reply.headers.push_back({"Accept-Ranges", "bytes"});
    // Set here rather than left to the Exchange, so that HEAD reports the length too.
    reply.headers.push_back({"Content-Length", std::to_string(reply.bodyView().size())});
    return reply;
}

} // namespace

std::string_view Reply::bodyView() const
{
    // Works for whichever type the body holds. The view may point into this Reply, so it must not
    // outlive it.
    return std::visit([](const auto& text) { return std::string_view(text); }, body);
}

// Order matters here: the target is split before it is decoded, and redirects are settled before
// any content is chosen, so content is served only under the one proper URL.
Reply decideReply(const FileSet& files, const http::Request& request)
{
    auto target = http::splitTarget(request.target(), request.method() == beast_http::verb::connect);
    if (!target)
        return replyPlainError(400, "400 Bad Request");
    auto decoded = http::decodePercent(target->path);
    if (!decoded)
        return replyPlainError(400, "400 Bad Request");
    std::string path = decoded->starts_with('/') ? "" : "/";
    path += *decoded;

    // The index page is served under its directory's URL: "/docs/index.html" goes to "./", which
    // the client resolves to "/docs/".
    if (path.ends_with("/index.html"))
        return redirectLocally("./", target->query);

    // Only the lookup uses the cleaned form; path itself is kept because the slash checks below
    // must see the ending the client sent.
    const std::string cleaned = http::cleanPath(path);
    // Names in the set are relative, so the leading slash goes: "/docs/a.html" becomes
    // "docs/a.html", and the root becomes ".".
    const std::string name = cleaned == "/" ? "." : cleaned.substr(1);
    auto file = files.open(name);
    if (!file)
        return replyOpenError(file.error());
    auto info = file->stat();
    if (!info)
        return replyOpenError(info.error());

    // One URL per resource: directories end in "/", files do not.
    if (info->isDirectory && path.back() != '/')
        return redirectLocally(std::string(baseName(path)) + "/", target->query);
    // The client resolves "../a.html" against "/a.html/", which counts as a directory, and arrives
    // at "/a.html".
    if (!info->isDirectory && path.back() == '/')
        return redirectLocally("../" + std::string(baseName(path)), target->query);

    if (info->isDirectory) {
        // Replaces both file and info, so that replyContent() sees the index page's name and size
        // rather than the directory's. The root needs its own case to avoid the name
        // "./index.html".
        file = files.open(name == "." ? std::string("index.html") : name + "/index.html");
        if (file)
            info = file->stat();
        // The set lists no directories: one without an index page is not found.
        if (!file || !info)
            return replyPlainError(404, "404 page not found");
    }
    return replyContent(*file, *info, request);
}

http::Task<void> serveFile(const FileSet& files, const http::Request& request, http::Exchange& exchange)
{
    // Lives in the coroutine frame, so the view from bodyView() stays valid while the send is
    // suspended.
    Reply reply = decideReply(files, request);
    // Headers must be in place before either call below starts the response.
    for (const Header& header : reply.headers)
        exchange.header().set(header.name, header.value);
    if (reply.plainError)
        co_await exchange.replyError(reply.status, reply.bodyView());
    else
        co_await exchange.respond(reply.status, reply.bodyView());
}

http::Handler staticFileHandler(const FileSet& files)
{
    // Captures the set by reference, so it must outlive the handler. The lambda is no coroutine
    // itself: it passes the references on, and the task does not depend on the lambda's own
    // lifetime.
    return [&files](const http::Request& request, http::Exchange& exchange) {
        return serveFile(files, request, exchange);
    };
}

} // namespace staticfiles
