// Tests of the embedded file set: the build's copy of the page, and opening, reading,
// seeking and closing files and the root directory.
#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include "embedded/indexHtml.hpp"
#include "static/file_set.hpp"

namespace staticfiles {
namespace {

namespace errc = boost::system::errc;

TEST(EmbedFile, HoldsThePageByteForByte)
{
    // The macro has to be defined by the build as the path of the page. Binary mode prevents line
    // endings from being translated, which would spoil the comparison.
    std::ifstream input(WSTALLY_INDEX_HTML, std::ios::binary);
    // Without this stop, a page that cannot be opened would read as an empty string and hide the
    // real cause.
    ASSERT_TRUE(input) << WSTALLY_INDEX_HTML;
    const std::string onDisk{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    EXPECT_EQ(embedded::indexHtml.name, "index.html");
    EXPECT_EQ(embedded::indexHtml.bytes, onDisk);
}

TEST(FileSet, ReadsAndSeeksAFileWithoutCopyingIt)
{
    constexpr std::string_view digits = "0123456789";
    const FileSet files{{"index.html", digits}, {"other.htm", "x"}};
    auto file = files.open("index.html");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    // Compares addresses, not text: the file must expose the caller's own bytes, so these have to
    // outlive the set and its files.
    EXPECT_EQ(file->contents().data(), digits.data());

    auto info = file->stat();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "index.html");
    EXPECT_EQ(info->size, 10u);
    EXPECT_FALSE(info->isDirectory);

    // Reads advance a position and return the count, which is 0 at the end. After seek(8) two of
    // the ten bytes remain, so a four-byte buffer gets 2. Seeking past the end is allowed and
    // reads 0 there; a negative position is refused.
    std::array<char, 4> buffer{};
    EXPECT_EQ(file->read(buffer).value(), 4u);
    EXPECT_EQ(std::string_view(buffer.data(), 4), "0123");
    EXPECT_EQ(file->seek(8).value(), 8u);
    EXPECT_EQ(file->read(buffer).value(), 2u);
    EXPECT_EQ(std::string_view(buffer.data(), 2), "89");
    EXPECT_EQ(file->read(buffer).value(), 0u);
    EXPECT_EQ(file->seek(20).value(), 20u);
    EXPECT_EQ(file->read(buffer).value(), 0u);
    EXPECT_EQ(file->seek(-1).error(), FileError::invalidArgument);
    EXPECT_EQ(file->seek(0).value(), 0u);
    EXPECT_EQ(file->read(std::span<char>(buffer).first(0)).value(), 0u);
    // A full read after the empty one shows that a zero-length buffer does not count as reaching
    // the end.
    EXPECT_EQ(file->read(buffer).value(), 4u);

    // Closing succeeds once. After that a second close, read, seek and stat all report closed.
    EXPECT_TRUE(file->close().has_value());
    EXPECT_EQ(file->close().error(), FileError::closed);
    EXPECT_EQ(file->read(buffer).error(), FileError::closed);
    EXPECT_EQ(file->seek(0).error(), FileError::closed);
    EXPECT_EQ(file->stat().error(), FileError::closed);
    // The file set's own error also compares equal to the generic condition, so callers can test
    // for either.
    EXPECT_TRUE(file->stat().error() == errc::bad_file_descriptor);

    auto other = files.open("other.htm");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->contents(), "x");
}

// "." names the root. It can be described and closed, but reading and seeking fail with
// isDirectory, so callers should look at stat() first.
TEST(FileSet, OpensTheRootAsADirectory)
{
    const FileSet files{{"index.html", "page"}};
    auto root = files.open(".");
    ASSERT_TRUE(root.has_value());
    auto info = root->stat();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, ".");
    EXPECT_EQ(info->size, 0u);
    EXPECT_TRUE(info->isDirectory);
    std::array<char, 4> buffer{};
    EXPECT_EQ(root->read(buffer).error(), FileError::isDirectory);
    EXPECT_TRUE(root->read(buffer).error() == errc::is_a_directory);
    EXPECT_EQ(root->seek(0).error(), FileError::isDirectory);
    EXPECT_TRUE(root->close().has_value());
}

// Names are compared exactly, with no cleaning and no case folding, so a request path has to be
// cleaned and stripped of its leading slash before open().
TEST(FileSet, KnowsNoOtherNames)
{
    const FileSet files{{"index.html", "page"}};
    for (std::string_view name :
         {"", "/", "./", "..", "/index.html", "./index.html", "index.html/", "INDEX.HTML", "index.htm", "x"}) {
        SCOPED_TRACE(name);
        auto file = files.open(name);
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error(), FileError::notExist);
        EXPECT_TRUE(file.error() == errc::no_such_file_or_directory);
        EXPECT_EQ(file.error().message(), "file does not exist");
    }
}

} // namespace
} // namespace staticfiles
