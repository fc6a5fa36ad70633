#include "http/clean_path.hpp"

namespace http {

std::string cleanPath(std::string_view path)
{
    if (path.empty())
        return ".";
    const bool rooted = path.front() == '/';
    std::string out;
    out.reserve(path.size());
    if (rooted)
        out.push_back('/');
    const std::size_t floor = out.size(); // ".." never removes below this
    std::size_t dotdotFloor = floor;      // in a relative path, leading ".." elements stay

    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view element = path.substr(i, end - i);
        i = end + 1;
        if (element.empty() || element == ".")
            continue;
        if (element == "..") {
            if (out.size() > dotdotFloor) {
                std::size_t cut = out.find_last_of('/');
                cut = (cut == std::string::npos || cut < floor) ? floor : cut;
                out.resize(cut);
            } else if (!rooted) {
                if (out.size() > floor)
                    out.push_back('/');
                out += "..";
                dotdotFloor = out.size();
            }
            continue;
        }
        if (out.size() > floor)
            out.push_back('/');
        out += element;
    }
    if (out.empty())
        return ".";
    return out;
}

std::string cleanRoutePath(std::string_view path)
{
    if (path.empty())
        return "/";
    std::string rooted;
    if (path.front() != '/')
        rooted = "/";
    rooted += path;
    std::string clean = cleanPath(rooted);
    if (rooted.back() == '/' && clean != "/")
        clean.push_back('/');
    return clean;
}

} // namespace http
