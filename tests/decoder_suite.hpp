// What the decoder suites share: fixtures made once per suite in a temporary
// folder, and a decoder opened on a local byte source that it borrows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codec_support.hpp"

namespace codec {

// A suite's SetUpTestSuite calls this one's first and then makes its
// fixtures in `dir`; the folder goes when the suite ends. Each suite passes
// itself, so every suite has a folder of its own.
template <class Suite>
class FixtureSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir = std::make_unique<fixtures::TempDir>(); }
    static void TearDownTestSuite() { dir.reset(); }
    static std::string path(const std::string& name) { return dir->file(name); }

    static inline std::unique_ptr<fixtures::TempDir> dir;
};

// A decoder and the source it reads; the decoder goes first.
template <class D>
struct Opened {
    std::unique_ptr<StdioTransport> source;
    std::unique_ptr<D> decoder;
};

// Opens `file` as a seekable source, or as one that refuses to seek the way
// a network stream does, and a D on it.
template <class D>
Opened<D> openOn(const std::string& file, bool seekable = true) {
    Opened<D> o;
    if (seekable)
        o.source = std::make_unique<StdioTransport>();
    else
        o.source = std::make_unique<UnseekableSource>();
    EXPECT_EQ(o.source->f_open(file.c_str(), "rb"), 0) << file;
    o.decoder = std::make_unique<D>(o.source.get());
    return o;
}

}  // namespace codec
