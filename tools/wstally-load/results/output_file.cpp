// stdio with an explicit flush after each write, so a run cut short leaves whole lines.
#include "results/output_file.hpp"

#include <cerrno>
#include <cstring>

namespace wsload {

Outcome<OutputFile> OutputFile::create(const std::string& path, std::string_view what)
{
    OutputFile output;
    output.file_.reset(path == "-" ? stdout : std::fopen(path.c_str(), "we"));
    if (!output.file_)
        return Failure{"cannot write " + std::string(what) + " " + path + ": " + std::strerror(errno)};
    output.path_ = path;
    output.what_ = what;
    return output;
}

std::string OutputFile::write(std::string_view text)
{
    if (!file_)
        return {};
    if (std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size() || std::fflush(file_.get()) != 0)
        return "cannot write " + what_ + " " + path_ + ": " + std::strerror(errno);
    return {};
}

} // namespace wsload
