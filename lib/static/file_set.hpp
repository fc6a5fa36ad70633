// A read-only, in-memory file tree: the root directory "." and the files it holds, opened
// through handles that share the files' bytes instead of copying them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "static/embedded_file.hpp"

namespace staticfiles {

// Each one compares equal to its boost::system::errc counterpart: notExist to
// no_such_file_or_directory, closed to bad_file_descriptor, isDirectory to
// is_a_directory, invalidArgument to invalid_argument.
enum class FileError { notExist = 1, closed, isDirectory, invalidArgument };
const boost::system::error_category& fileErrorCategory();
// message(): "file does not exist", "file already closed", "is a directory", "invalid argument".
boost::system::error_code make_error_code(FileError error);

struct FileInfo {
    std::string_view name; // the last element of the name: "." for the root
    std::size_t size;      // 0 for a directory
    bool isDirectory;
    // No modification time: embedded files have none.
};

class File {
public:
    boost::system::result<FileInfo> stat() const;
    // Copies from the current position; 0 at the end of the file.
    boost::system::result<std::size_t> read(std::span<char> buffer);
    // Moves to `offset` bytes from the start (past the end is allowed); returns it.
    boost::system::result<std::size_t> seek(std::int64_t offset);
    boost::system::result<void> close();

    // All of the file's bytes, shared with the set, for serving without a copy.
    std::string_view contents() const { return bytes_; }

private:
    friend class FileSet;
    File(std::string_view name, std::string_view bytes, bool isDirectory)
        : name_(name), bytes_(bytes), isDirectory_(isDirectory)
    {
    }

    std::string_view name_;
    std::string_view bytes_;
    bool isDirectory_;
    bool open_ = true;
    std::size_t position_ = 0;
};

class FileSet {
public:
    // The files of the root directory; names are plain file names, each given once. The
    // bytes must outlive the set (embedded files live for the whole run).
    FileSet(std::initializer_list<EmbeddedFile> files) : files_(files) {}
    explicit FileSet(std::vector<EmbeddedFile> files) : files_(std::move(files)) {}

    // Names are relative and slash-separated: "." is the root, "index.html" a file in it.
    // Any other name, "/index.html" and "./index.html" included, does not exist.
    boost::system::result<File> open(std::string_view name) const;

private:
    std::vector<EmbeddedFile> files_;
};

} // namespace staticfiles

template <>
struct boost::system::is_error_code_enum<staticfiles::FileError> : std::true_type {};
