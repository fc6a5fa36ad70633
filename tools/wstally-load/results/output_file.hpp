// A file the run writes to (--report, --json-lines), opened before the run starts so that a
// bad path is known at once, not after the run; "-" is standard output.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "values/outcome.hpp"

namespace wsload {

class OutputFile {
public:
    // Creates or truncates `path`, or takes standard output for "-"; fails with
    // "cannot write <what> <path>: <reason>".
    static Outcome<OutputFile> create(const std::string& path, std::string_view what);

    // Appends and flushes; "" when written, else why not.
    std::string write(std::string_view text);
    const std::string& path() const { return path_; }

private:
    struct Closer {
        void operator()(std::FILE* file) const
        {
            if (file != stdout)
                std::fclose(file);
        }
    };
    std::unique_ptr<std::FILE, Closer> file_;
    std::string path_;
    std::string what_;
};

} // namespace wsload
