// Temporary files and folders under /tmp for tests: a file that a child process writes
// into, removed with its object, and a folder for a server's state.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

class TemporaryFile {
public:
    // `prefix`: the start of the file's name, e.g. "/tmp/wstally-fleet-out-". The descriptor
    // is opened close-on-exec; -1 (and the test failed) if the file cannot be made.
    explicit TemporaryFile(const std::string& prefix);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// A new folder named `prefix` and six random characters; nullopt (and the test failed) if
// it cannot be made. The caller removes it.
std::optional<std::string> temporaryDirectory(const std::string& prefix);

} // namespace testsupport
