/*
 * Creates uniquely named temporary files and directories from a path prefix, failing the test on
 * error; a file is deleted with its object, while a directory is left to the caller.
 */
#include "support/temporary.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

std::vector<char> pathTemplate(const std::string& prefix)
{
    const std::string text = prefix + "XXXXXX";
    // The + 1 copies the terminating null, and the vector gives mkostemp and mkdtemp a buffer to
    // write the name into.
    return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

} // namespace

TemporaryFile::TemporaryFile(const std::string& prefix)
{
    std::vector<char> path = pathTemplate(prefix);
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) {
        ADD_FAILURE() << "mkostemp: " << std::strerror(errno);
        return;
    }
    path_ = path.data();
}

TemporaryFile::~TemporaryFile()
{
    // Without a descriptor no file was created.
    if (fd_ < 0)
        return;
    ::close(fd_);
    ::unlink(path_.c_str());
}

std::optional<std::string> temporaryDirectory(const std::string& prefix)
{
    std::vector<char> path = pathTemplate(prefix);
    if (::mkdtemp(path.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return std::nullopt;
    }
    return std::string(path.data());
}

} // namespace testsupport
