// What the decoder suites share: fixtures made once per suite in a temporary
// folder, a decoder opened on a local byte source that it borrows or on a
// path, and the tag rules of the Ogg decoders.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// A decoder that opens its file by path; it has no source.
template <class D>
Opened<D> openPath(const std::string& file) {
    Opened<D> o;
    o.decoder = std::make_unique<D>(file.c_str());
    return o;
}

// The tag rule of the Ogg decoders, whose comments name the title and the
// artist in any case, the first of each counting, and an empty artist
// counting as none. `tagged` makes a file with the given "NAME=value"
// comments and answers an Opened decoder on it; `placeholder` is the
// decoder's artist for an untagged file.
template <class Tagged>
void checkOggTagRule(Tagged tagged, const std::string& placeholder) {
    const struct {
        const char* name;
        std::vector<std::string> comments;
        const char* title;
        const char* artist;  // null: the placeholder
    } cases[] = {
        {"no comments", {}, "", nullptr},
        {"plain", {"title=T", "artist=A"}, "T", "A"},
        {"mixed case, first artist counts", {"TiTlE=Mixed", "ARTIST=First", "artist=Second"}, "Mixed", "First"},
        {"empty artist", {"title=T", "artist="}, "T", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = tagged(c.comments);
        ASSERT_TRUE(o.decoder->GetIsInit());
        metaInfo_t meta;
        o.decoder->GetInfo(&meta);
        EXPECT_EQ(meta.Title, c.title);
        EXPECT_EQ(meta.Artist, c.artist ? c.artist : placeholder);
    }
}

// The tags of a chained Ogg file follow its links: a second link's title
// brings in its tags, and an artist it lacks stays the first link's. The
// first link, `firstLink` frames long, is tagged "Song A" by "Band A";
// `chained` makes the file with the given "NAME=value" comments on the
// second link and answers an Opened decoder on it. `check` looks at each
// decoder after the last step for what a format promises of its own.
template <class Chained, class Check>
void checkChainedOggTags(Chained chained, uint32_t firstLink, Check check) {
    const struct {
        const char* name;
        std::vector<std::string> second;
        const char* title;  // once the second link plays
        const char* artist;
    } cases[] = {
        {"new title and artist", {"title=Song B", "artist=Band B"}, "Song B", "Band B"},
        {"new title, no artist", {"title=Song B"}, "Song B", "Band A"},
        {"no title", {"artist=Band B"}, "Song A", "Band A"},
        {"same title", {"title=Song A", "artist=Band B"}, "Song A", "Band A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = chained(c.second);
        ASSERT_TRUE(o.decoder->GetIsInit());
        metaInfo_t meta;
        const std::vector<MetaStep> steps = playWithUpdates(*o.decoder, &meta);
        ASSERT_FALSE(steps.empty());
        bool sawSecondLink = false;
        for (const MetaStep& s : steps) {
            const bool entered = s.position > firstLink;
            sawSecondLink |= entered;
            SCOPED_TRACE(s.position);
            EXPECT_EQ(s.title, entered ? c.title : "Song A");
            EXPECT_EQ(s.artist, entered ? c.artist : "Band A");
        }
        EXPECT_TRUE(sawSecondLink);
        check(*o.decoder, steps);
    }
}

}  // namespace codec
