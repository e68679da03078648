// The network byte source and the stream decoder choice against a loopback
// server: a forward-only source, its end and its failures, and real MP3 and
// Ogg Opus streams decoded through it.
#include <3ds.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "codec_support.hpp"
#include "fixtures.hpp"
#include "formats/mp3.hpp"
#include "formats/netfmt.hpp"
#include "httpc_hooks.h"
#include "net_support.hpp"
#include "transport/nettransport.hpp"

namespace {

class NetTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new fixtures::TempDir();
        std::vector<uint8_t> small(10000);
        for (size_t i = 0; i < small.size(); i++) small[i] = (uint8_t)(i * 31 + 7);
        fixtures::WriteFile(dir->file("small.bin"), small);
        // Radio streams carry no length header: neither does this one.
        fixturesOk = codec::makeTone(dir->file("tone.wav"), 44100, 2, 4.0) &&
                     codec::run("ffmpeg -hide_banner -loglevel error -nostdin -y -i " +
                                fixtures::ShellQuote(dir->file("tone.wav")) + " -c:a libmp3lame -b:a 128k -write_xing 0 " +
                                fixtures::ShellQuote(dir->file("tone.mp3"))) &&
                     codec::makeTone(dir->file("link.wav"), 48000, 2, 1.5) &&
                     codec::run("oggenc -Q -o " + fixtures::ShellQuote(dir->file("vorbis.ogg")) + " " +
                                fixtures::ShellQuote(dir->file("link.wav")));
        for (const char* title : {"One", "Two", "Three"}) {
            fixturesOk = fixturesOk && codec::run("opusenc --quiet --title " + std::string(title) +
                                                  " --artist Band " + fixtures::ShellQuote(dir->file("link.wav")) + " " +
                                                  fixtures::ShellQuote(dir->file(title + std::string(".opus"))));
        }
        server = new net::Server({{"small", dir->file("small.bin")},
                                  {"mp3", dir->file("tone.mp3")},
                                  {"vorbis", dir->file("vorbis.ogg")},
                                  {"one", dir->file("One.opus")},
                                  {"two", dir->file("Two.opus")},
                                  {"three", dir->file("Three.opus")}});
    }
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }
    void SetUp() override {
        ASSERT_TRUE(fixturesOk);
        ASSERT_EQ(server->error(), "");
        ASSERT_EQ(httpcInit(0), 0);
    }
    void TearDown() override {
        httpcExit();
        EXPECT_EQ(httpc_live_contexts(), 0u);
    }

    static std::unique_ptr<NetTransport> Open(const std::string& path) {
        auto t = std::make_unique<NetTransport>();
        EXPECT_EQ(t->f_open(server->url(path).c_str(), "rb"), 0) << path;
        return t;
    }

    static fixtures::TempDir* dir;
    static bool fixturesOk;
    static net::Server* server;
};

fixtures::TempDir* NetTransportTest::dir;
bool NetTransportTest::fixturesOk;
net::Server* NetTransportTest::server;

void ExpectClosed(NetTransport& t) {
    char buf[16];
    EXPECT_EQ(t.f_read(buf, 1, sizeof buf), -1);
    EXPECT_TRUE(t.f_eof());
    EXPECT_EQ(t.f_seek(0, SEEK_SET), -1);
    EXPECT_EQ(t.f_tell(), -1);
    EXPECT_EQ(t.f_size(), -1);
}

TEST_F(NetTransportTest, FailedOpenLeavesAClosedSourceWithItsError) {
    NetTransport fresh;
    EXPECT_EQ(fresh.GetError(), "");
    EXPECT_EQ(fresh.content_type, CONTENT_UNKNOWN);
    ExpectClosed(fresh);

    const std::pair<std::string, int> cases[] = {
        {server->url("/status/404"), 404},
        {server->url("/nolocation"), 302},
        {"http://127.0.0.1:" + std::to_string(net::ClosedPort()) + "/", ORV_RES_HTTP_REQUEST_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        NetTransport t;
        EXPECT_EQ(t.f_open(c.first.c_str(), "rb"), c.second);
        EXPECT_EQ(t.GetError(), "Failed to connect to url.");
        EXPECT_EQ(t.content_type, CONTENT_UNKNOWN);
        ExpectClosed(t);
        t.f_close();
        EXPECT_EQ(httpc_live_contexts(), 0u);
    }
}

TEST_F(NetTransportTest, OpenStreamReadsForwardsOnly) {
    auto t = Open("/file/small?type=audio/mpeg");
    EXPECT_EQ(t->content_type, CONTENT_MPEG3);
    EXPECT_EQ(t->GetError(), "");
    EXPECT_FALSE(t->f_eof());
    // Not even the start is a place it can seek to.
    EXPECT_EQ(t->f_seek(0, SEEK_SET), -1);
    EXPECT_EQ(t->f_seek(0, SEEK_CUR), -1);
    EXPECT_EQ(t->f_seek(0, SEEK_END), -1);
    EXPECT_EQ(t->f_tell(), -1);
    EXPECT_EQ(t->f_size(), -1);
    EXPECT_FALSE(t->f_eof());
}

TEST_F(NetTransportTest, FiniteBodyEndsWithTheReadThatReachesIt) {
    auto t = Open("/file/small?type=audio/mpeg&chunk=1500");
    std::vector<uint8_t> expected = fixtures::ReadFile(dir->file("small.bin"));
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    for (int64_t want : {4096, 4096}) {
        ASSERT_EQ(t->f_read(buf, 1, want), want);
        EXPECT_FALSE(t->f_eof());
        got.insert(got.end(), buf, buf + want);
    }
    ASSERT_EQ(t->f_read(buf, 1, 4096), 1808);
    EXPECT_TRUE(t->f_eof());
    got.insert(got.end(), buf, buf + 1808);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(t->f_read(buf, 1, 4096), 0);
    EXPECT_TRUE(t->f_eof());
}

TEST_F(NetTransportTest, DroppedConnectionEndsTheStreamWithWhatArrived) {
    auto t = Open("/drop?after=5000&length=100000");
    std::vector<uint8_t> buf(65536);
    EXPECT_EQ(t->f_read(buf.data(), 1, (int64_t)buf.size()), 5000);
    EXPECT_TRUE(t->f_eof());
    EXPECT_EQ(t->f_read(buf.data(), 1, (int64_t)buf.size()), 0);
    EXPECT_TRUE(t->f_eof());
}

TEST_F(NetTransportTest, ClosingTwiceReleasesTheStreamOnce) {
    auto t = Open("/loop/small?type=audio/mpeg");
    EXPECT_EQ(httpc_live_contexts(), 1u);
    t->f_close();
    EXPECT_EQ(httpc_live_contexts(), 0u);
    ExpectClosed(*t);
    t->f_close();
    t.reset();  // the destructor after a close
    EXPECT_EQ(httpc_live_contexts(), 0u);
    {
        auto open = Open("/loop/small?type=audio/mpeg");
        EXPECT_EQ(httpc_live_contexts(), 1u);
    }
    EXPECT_EQ(httpc_live_contexts(), 0u);
}

// Stop and skip on a stalled stream: a cancel from another thread ends both
// the wait for the status and a blocked read at once. Left alone, they would
// end by the 20-second status time-out and the 30-second stall limit instead.
TEST_F(NetTransportTest, CancelFromAnotherThreadEndsWaitsOnAStalledServer) {
    NetTransport opening;
    std::atomic<int> openResult{1};
    std::thread opener([&] { openResult = opening.f_open(server->url("/stall-status").c_str(), "rb"); });
    // The open waits for a status that never comes.
    while (httpc_waiting_calls() == 0 && openResult.load() == 1) std::this_thread::yield();
    EXPECT_EQ(openResult.load(), 1) << "the open should still wait for the status";
    opening.Cancel();
    opener.join();
    EXPECT_EQ(openResult.load(), ORV_RES_HTTP_ABORTED);
    EXPECT_EQ(opening.GetError(), "Failed to connect to url.");
    EXPECT_EQ(httpc_live_contexts(), 0u);

    auto reading = Open("/stall-body?after=10");
    uint8_t buf[4096];
    ASSERT_EQ(reading->f_read(buf, 1, 10), 10);  // all there is
    std::atomic<int64_t> readResult{-2};
    std::thread reader([&] { readResult = reading->f_read(buf, 1, sizeof buf); });
    while (httpc_waiting_calls() == 0 && readResult.load() == -2) std::this_thread::yield();
    EXPECT_EQ(readResult.load(), -2) << "the read should still wait for data";
    reading->Cancel();
    reader.join();
    EXPECT_EQ(readResult.load(), 0);
    EXPECT_TRUE(reading->f_eof());
    uint8_t byte;
    EXPECT_EQ(reading->f_read(&byte, 1, 1), 0);

    NetTransport never;  // nothing open: nothing to cancel
    never.Cancel();
    ExpectClosed(never);
}

struct ChoiceCase {
    std::string path;
    std::string decoder;  // "" for none
    uint32_t length;
    std::vector<std::string> lines;
};

TEST_F(NetTransportTest, ChoosesTheDecoderByContentType) {
    const std::string failed = "Failed to load network decoders.\n";
    const ChoiceCase cases[] = {
        {"/file/mp3?type=audio/mpeg", "Mp3", 4294967295u, {"Attempting to load the Mp3 decoder.\n"}},
        {"/file/one?type=application/ogg", "Opus", 4294967165u, {"Attempting to load the Opus decoder.\n"}},
        {"/file/vorbis?type=audio/ogg", "", 0, {"Attempting to load the Opus decoder.\n", failed}},
        {"/file/mp3?type=audio/x-mpegurl", "", 0, {"Unsupported content type 3\n", failed}},
        {"/file/mp3?type=audio/x-scpls", "", 0, {"Unsupported content type 4\n", failed}},
        {"/file/mp3", "", 0, {"Unsupported content type 0\n", failed}},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.path);
        net::DebugLog log;
        auto t = Open(c.path);
        std::unique_ptr<Decoder> dec = Netfmt::GetFormat(t.get());
        if (c.decoder.empty()) {
            EXPECT_EQ(dec, nullptr);
        } else {
            ASSERT_NE(dec, nullptr);
            EXPECT_TRUE(dec->GetIsInit());
            EXPECT_EQ(dec->GetDecoderName(), c.decoder);
            EXPECT_EQ(dec->Length(), c.length);
            EXPECT_EQ(log.count(failed), 0);
        }
        for (const std::string& line : c.lines) EXPECT_EQ(log.count(line), 1) << line << log.text();
        dec.reset();  // the decoder goes before its byte source
    }
}

// The stream, sent in small chunks, decodes exactly like the same file read
// locally without seeking, and sounds like ffmpeg's decode of it.
TEST_F(NetTransportTest, Mp3StreamDecodesLikeTheFile) {
    auto t = Open("/file/mp3?type=audio/mpeg&chunk=1000");
    std::unique_ptr<Decoder> dec = Netfmt::GetFormat(t.get());
    ASSERT_NE(dec, nullptr);
    codec::Decoded streamed = codec::decodeAll(*dec);
    EXPECT_FALSE(streamed.overflow);
    EXPECT_EQ(streamed.counts.back(), 0u);
    EXPECT_TRUE(t->f_eof());

    codec::UnseekableSource local;
    ASSERT_EQ(local.f_open(dir->file("tone.mp3").c_str(), "rb"), 0);
    Mp3Decoder localDec(&local);
    ASSERT_TRUE(localDec.GetIsInit());
    codec::Decoded fromFile = codec::decodeAll(localDec);
    EXPECT_EQ(streamed.pcm, fromFile.pcm);

    std::vector<int16_t> ref = fixtures::FfmpegDecode(dir->file("tone.mp3")).samples;
    codec::Agreement a = codec::compare(streamed.pcm, ref, 2, 2000);
    EXPECT_GT(a.correlation, 0.99);
    EXPECT_GT(a.framesCompared, 44100u * 3);
}

// An endless radio stream: decoding goes on past the length of the file it
// repeats, and closing it in the middle releases the connection.
TEST_F(NetTransportTest, EndlessMp3StreamKeepsPlaying) {
    auto t = Open("/loop/mp3?type=audio/mpeg");
    std::unique_ptr<Decoder> dec = Netfmt::GetFormat(t.get());
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->Length(), 4294967295u);
    size_t frames = 0;
    std::vector<int16_t> buf(dec->Buffsize());
    while (frames < 44100u * 10) {
        uint32_t n = dec->Decode(buf.data());
        ASSERT_GT(n, 0u) << "after " << frames << " frames";
        frames += n / 2;
    }
    EXPECT_FALSE(t->f_eof());
    dec.reset();
    t.reset();
    EXPECT_EQ(httpc_live_contexts(), 0u);
}

// A chained Ogg Opus radio stream with a new title every link: the title
// follows the links as they play.
TEST_F(NetTransportTest, OpusRadioTitleFollowsTheLinks) {
    auto t = Open("/loop/one,two,three?type=application/ogg");
    std::unique_ptr<Decoder> dec = Netfmt::GetFormat(t.get());
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->GetDecoderName(), "Opus");
    EXPECT_EQ(dec->Length(), 4294967165u);
    metaInfo_t meta;
    std::vector<codec::MetaStep> steps = codec::playWithUpdates(*dec, &meta, 40);
    ASSERT_EQ(steps.size(), 40u);  // it never ends by itself
    std::vector<std::string> titles = {"One"};
    for (const auto& s : steps) {
        EXPECT_EQ(s.artist, "Band");
        if (s.title != titles.back()) titles.push_back(s.title);
    }
    ASSERT_GE(titles.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(titles.begin(), titles.begin() + 4),
              (std::vector<std::string>{"One", "Two", "Three", "One"}));
    dec.reset();
    t.reset();
    EXPECT_EQ(httpc_live_contexts(), 0u);
}

}  // namespace
