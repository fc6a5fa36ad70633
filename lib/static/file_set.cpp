/*
 * Finds a file by exact name and hands out a handle with its own read position and open flag, so
 * two handles on one file don't disturb each other. Reading, seeking, stat and closing work only
 * until the handle is closed, and that check comes before the directory check. Failures are
 * returned as FileError values, which become error codes through make_error_code and the single
 * category object here.
 */
#include "static/file_set.hpp"

#include <algorithm>
#include <string>

#include <boost/system/errc.hpp>

namespace staticfiles {
namespace {

namespace errc = boost::system::errc;

class FileErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "staticfiles.file"; }
    std::string message(int value) const override
    {
        switch (static_cast<FileError>(value)) {
        case FileError::notExist: return "file does not exist";
        case FileError::closed: return "file already closed";
        case FileError::isDirectory: return "is a directory";
        case FileError::invalidArgument: return "invalid argument";
        }
        return "unknown file error";
    }
    // Lets callers test a code against the generic errc values without knowing FileError; an
    // unlisted value maps only to itself in this category.
    boost::system::error_condition default_error_condition(int value) const noexcept override
    {
        switch (static_cast<FileError>(value)) {
        case FileError::notExist: return errc::no_such_file_or_directory;
        case FileError::closed: return errc::bad_file_descriptor;
        case FileError::isDirectory: return errc::is_a_directory;
        case FileError::invalidArgument: return errc::invalid_argument;
        }
        return {value, *this};
    }
};

} // namespace

const boost::system::error_category& fileErrorCategory()
{
    // One shared instance, because categories without an id compare by address.
    static const FileErrorCategory category;
    return category;
}

boost::system::error_code make_error_code(FileError error)
{
    return {static_cast<int>(error), fileErrorCategory()};
}

boost::system::result<FileInfo> File::stat() const
{
    if (!open_)
        return FileError::closed;
    return FileInfo{name_, bytes_.size(), isDirectory_};
}

boost::system::result<std::size_t> File::read(std::span<char> buffer)
{
    if (!open_)
        return FileError::closed;
    if (isDirectory_)
        return FileError::isDirectory;
    // Needed before the copy: after seek(50) in a 10-byte file, copy would throw out_of_range.
    if (position_ >= bytes_.size())
        return 0;
    // Copies no more than what is left: at position 8 of 10, a 4-byte buffer gets 2.
    std::size_t count = bytes_.copy(buffer.data(), buffer.size(), position_);
    position_ += count;
    return count;
}

boost::system::result<std::size_t> File::seek(std::int64_t offset)
{
    if (!open_)
        return FileError::closed;
    if (isDirectory_)
        return FileError::isDirectory;
    // Must precede the cast, which would turn -1 into a huge position.
    if (offset < 0)
        return FileError::invalidArgument;
    position_ = static_cast<std::size_t>(offset);
    return position_;
}

boost::system::result<void> File::close()
{
    if (!open_)
        return FileError::closed;
    open_ = false;
    return {};
}

boost::system::result<File> FileSet::open(std::string_view name) const
{
    // The root has no entry in files_, so it is answered here, with empty bytes that make its size
    // 0.
    if (name == ".")
        return File(".", {}, true);
    auto found = std::find_if(files_.begin(), files_.end(),
                              [name](const EmbeddedFile& file) { return file.name == name; });
    if (found == files_.end())
        return FileError::notExist;
    return File(found->name, found->bytes, false);
}

} // namespace staticfiles
