/*
 * Checks StdioTransport against real files: its answers while closed, when the end flag is set and
 * cleared, how seeking and sizing move the position, and that each descriptor is released. f_open
 * reports failure as an errno value, while the other calls use -1. The last test covers null texts
 * in the decoder and transport base classes.
 */
#include "transport/stdiotransport.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fixtures.hpp"
#include "formats/decoder.hpp"

namespace {

// The count includes "." and ".." and the descriptor opendir itself holds, so only differences
// between two calls mean anything.
int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) ++n;
    if (d) closedir(d);
    return n;
}

class StdioTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ten = dir.file("ten.bin");
        // Each byte is the digit of its own offset, so a byte read shows where the read began.
        ASSERT_TRUE(fixtures::WriteFile(ten, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    }
    fixtures::TempDir dir;
    std::string ten;
};

// Expects a transport with no open file. End of file reads as true there, so a loop that runs
// until the end stops, and one more f_close must change nothing.
void ExpectClosedAnswers(StdioTransport& t) {
    char buf[4];
    EXPECT_EQ(t.f_read(buf, 1, 4), -1);
    EXPECT_EQ(t.f_seek(0, SEEK_SET), -1);
    EXPECT_EQ(t.f_tell(), -1);
    EXPECT_EQ(t.f_size(), -1);
    EXPECT_TRUE(t.f_eof());
    t.f_close();
    EXPECT_EQ(t.GetError(), "");
    EXPECT_EQ(t.content_type, CONTENT_UNKNOWN);
}

TEST_F(StdioTransportTest, ClosedSourceAnswersAtOnce) {
    StdioTransport fresh;
    ExpectClosedAnswers(fresh);

    StdioTransport missing;
    // A failed open must leave the object just as if it had never been opened.
    EXPECT_EQ(missing.f_open(dir.file("nothing-here.mp3").c_str(), "rb"), ENOENT);
    ExpectClosedAnswers(missing);

    StdioTransport closed;
    ASSERT_EQ(closed.f_open(ten.c_str(), "rb"), 0);
    closed.f_close();
    ExpectClosedAnswers(closed);
}

TEST_F(StdioTransportTest, ShortReadSetsEndUntilSeek) {
    StdioTransport t;
    ASSERT_EQ(t.f_open(ten.c_str(), "rb"), 0);
    // Opening doesn't set the flag; a read that gets less than it asked for does, here 10 of 16.
    EXPECT_FALSE(t.f_eof());
    char buf[16] = {};
    EXPECT_EQ(t.f_read(buf, 1, 16), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_TRUE(t.f_eof());
    // At the end of an open file a read gives 0; -1 is the answer of a closed one.
    EXPECT_EQ(t.f_read(buf, 1, 16), 0);
    EXPECT_EQ(t.f_seek(3, SEEK_SET), 0);
    EXPECT_FALSE(t.f_eof());
    // Whole items only: 7 bytes left make one item of 4.
    EXPECT_EQ(t.f_read(buf, 4, 4), 1);
    EXPECT_EQ(std::string(buf, 4), "3456");
}

TEST_F(StdioTransportTest, SizeRewindsToTheStart) {
    StdioTransport t;
    ASSERT_EQ(t.f_open(ten.c_str(), "rb"), 0);
    char buf[4];
    ASSERT_EQ(t.f_read(buf, 1, 4), 4);
    EXPECT_EQ(t.f_tell(), 4);
    // Asking for the size loses the position: it was 4 and is 0 afterwards, so a caller in
    // mid-file has to seek back itself.
    EXPECT_EQ(t.f_size(), 10);
    EXPECT_EQ(t.f_tell(), 0);
    ASSERT_EQ(t.f_read(buf, 1, 1), 1);
    EXPECT_EQ(buf[0], '0');
}

TEST_F(StdioTransportTest, SeekOriginsAndFailures) {
    StdioTransport t;
    ASSERT_EQ(t.f_open(ten.c_str(), "rb"), 0);
    struct {
        int64_t offset;
        int whence;
        int result;
        int64_t tell;
    } steps[] = {
        {0, SEEK_END, 0, 10}, {-4, SEEK_CUR, 0, 6}, {2, SEEK_SET, 0, 2},     {-3, SEEK_SET, -1, 2},
        {-5, SEEK_CUR, -1, 2}, {-2, SEEK_END, 0, 8}, {1LL << 32, SEEK_SET, -1, 8},
    };
    // The steps share one transport, so each starts where the last left off: 10, then 10-4=6, then
    // 2. A refused seek keeps the position, as 2-5 would fall before the start. The low 32 bits of
    // 1<<32 are zero, so an offset cut to 32 bits would wrongly succeed and land on 0.
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "offset " << s.offset << " whence " << s.whence);
        EXPECT_EQ(t.f_seek(s.offset, s.whence), s.result);
        EXPECT_EQ(t.f_tell(), s.tell);
    }
    char c;
    ASSERT_EQ(t.f_read(&c, 1, 1), 1);
    EXPECT_EQ(c, '8');
}

TEST_F(StdioTransportTest, PositionsPastTwoGiBAreUntellableButSized) {
    std::string big = dir.file("big.bin");
    ASSERT_TRUE(fixtures::WriteFile(big, {}));
    ASSERT_TRUE(fixtures::Truncate(big, 3ull << 30));  // sparse
    StdioTransport t;
    ASSERT_EQ(t.f_open(big.c_str(), "rb"), 0);
    EXPECT_EQ(t.f_size(), int64_t(3) << 30);
    EXPECT_EQ(t.f_seek(0, SEEK_END), 0);
    // 3 GiB is 3221225472, above the signed 32-bit maximum of 2147483647. So -1 from f_tell
    // doesn't prove that the transport is closed.
    EXPECT_EQ(t.f_tell(), -1);
}

TEST_F(StdioTransportTest, ClosesTheFileOnce) {
    const int before = OpenDescriptors();
    {
        StdioTransport t;
        ASSERT_EQ(t.f_open(ten.c_str(), "rb"), 0);
        // Shows that the count does notice an open file; without this the equal counts below would
        // prove little.
        EXPECT_EQ(OpenDescriptors(), before + 1);
        t.f_close();
        EXPECT_EQ(OpenDescriptors(), before);
        t.f_close();
    }
    EXPECT_EQ(OpenDescriptors(), before);
    {
        StdioTransport t;
        // No f_close here: the destructor alone has to release the file.
        ASSERT_EQ(t.f_open(ten.c_str(), "rb"), 0);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// The base classes' null-text guards.
class NamelessDecoder : public Decoder {
public:
    // The null name is the point of this class; the test calls none of the overrides below.
    NamelessDecoder() : Decoder(nullptr) {}
    void GetInfo(metaInfo_t*) override {}
    uint32_t Position() override { return 0; }
    uint32_t Length() override { return 0; }
    void Seek(uint32_t) override {}
    uint32_t Decode(void*) override { return 0; }
    uint32_t Samplerate() override { return 0; }
    uint32_t Buffsize() override { return 0; }
    int Channels() override { return 0; }
};

TEST(TransportContract, NullTextsReadAsEmpty) {
    NamelessDecoder d;
    EXPECT_EQ(d.GetDecoderName(), "");
    EXPECT_FALSE(d.GetIsInit());
    // EXPECT_STREQ tells a null pointer from an empty string, so GetErrInfo must return real text.
    EXPECT_STREQ(d.GetErrInfo(), "");
    EXPECT_FALSE(d.AllowUpdateInfo());

    StdioTransport t;
    // Set after construction, so GetError has to check the pointer when it is called.
    t.m_errorStr = nullptr;
    EXPECT_EQ(t.GetError(), "");
}

}  // namespace
