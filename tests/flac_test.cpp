/*
 * Runs FlacDecoder over FLAC files that the fixtures write, and checks the 16-bit values it
 * delivers, how many come per call, the positions it reports and how a track ends. Most tests
 * create a file with Make, construct a decoder on its path and drain it with DecodeAll, whose
 * record of values, counts and positions is compared with worked-out numbers, the written signal
 * or ffmpeg's output. A decoder carries its place in the stream from call to call, so a DecodeAll
 * after a Decode or a Seek collects what remains from there. The log tests open files on the
 * simulated card and compare the debug lines written between StartLog and StopLog.
 */
#include "formats/flac.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>

#include "decoder_contract.hpp"
#include "fixtures.hpp"
#include "fixtures_log.hpp"
#include "layer.h"

namespace {

using fixtures::Pcm16;
using fixtures::Pcm32;

// counts and positions run in step, one entry per Decode call. values joins the delivered parts
// with the channels interleaved.
struct Decoded {
    std::vector<int16_t> values;
    std::vector<uint32_t> counts;     // every Decode result, the final 0 included
    std::vector<uint32_t> positions;  // Position() after each Decode
};

// Drains the decoder from wherever it stands until Decode answers 0. maxSteps bounds a decoder
// that never ends: the last count is then not 0, which the callers' checks of counts report.
Decoded DecodeAll(FlacDecoder& d, size_t maxSteps = 100000) {
    Decoded out;
    // The 16 extra values are a guard strip: their pattern must survive each call, so a write past
    // Buffsize() shows up as a failed check and not as damaged memory.
    std::vector<int16_t> buf(d.Buffsize() + 16, 0x5A5A);
    for (size_t step = 0; step < maxSteps; ++step) {
        uint32_t n = d.Decode(buf.data());
        out.counts.push_back(n);
        out.positions.push_back(d.Position());
        EXPECT_LE(n, d.Buffsize());
        // Nothing lands behind the capacity.
        for (size_t i = d.Buffsize(); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0x5A5A);
        if (n == 0) break;
        // Decode counts values, not sample frames: 4096 stereo sample frames come back as 8192.
        out.values.insert(out.values.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

// The 16-bit value a sample of `bits` significant bits should become, worked
// out arithmetically rather than by shifting.
int16_t Expected16(int32_t v, int bits) {
    // Multiplying stays defined for negative samples, where a left shift was not in older C++. At
    // 8 bits, 127 * 256 = 32512 and -128 * 256 = -32768.
    if (bits <= 16) return static_cast<int16_t>(v * (1 << (16 - bits)));
    // floor rounds towards minus infinity as an arithmetic right shift does. At 24 bits, -257 /
    // 256 is about -1.004 and gives -2, where integer division would give -1.
    return static_cast<int16_t>(std::floor(v / std::ldexp(1.0, bits - 16)));
}

// What the typed DecoderContract suite needs to run its shared tests on this decoder: how to make
// a file, how to open it, and the constants that state where its behaviour differs.
struct FlacFormat {
    typedef FlacDecoder D;
    static constexpr const char* extension = ".flac";
    static bool make(const std::string& path) {
        // 88300 sample frames make 21 blocks of 4096 and 2284 over, so the file ends in a short
        // FLAC frame. WriteFlac returns an error text, and empty means success.
        return fixtures::WriteFlac(path, fixtures::Chord(16, 44100, 2, 44100 * 2 + 100, {440.0, 1000.0}), 16).empty();
    }
    static codec::Opened<FlacDecoder> open(const std::string& path) { return codec::openPath<FlacDecoder>(path); }
    // The library reads lazily: what is not FLAC shows in Decode.
    static constexpr bool opensGarbage = true;
    // A seek resumes after the FLAC frame that holds the target.
    static constexpr bool replaysExactly = false;
    static constexpr bool mayRefuseTheEnd = false;
};
INSTANTIATE_TYPED_TEST_SUITE_P(Flac, DecoderContract, FlacFormat);

class FlacTest : public ::testing::Test {
protected:
    // Writes a three-tone chord and returns its path; signal, when given, receives the exact
    // samples written. A name used twice in one test replaces the earlier file.
    std::string Make(const std::string& name, int bits, int channels, size_t frames, fixtures::FlacOptions opt = {},
                     int rate = 44100, Pcm32* signal = nullptr) {
        Pcm32 pcm = fixtures::Chord(bits, rate, channels, frames, {440.0, 1000.0, 3000.0}, 0.9);
        std::string path = dir.file(name);
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function returning
        // void. After a failed write the path is still returned, and the test fails later as well.
        EXPECT_EQ(fixtures::WriteFlac(path, pcm, bits, opt), "");
        if (signal) *signal = pcm;
        return path;
    }
    // Google Test builds a new fixture object for each test, so tests may use the same file names
    // without meeting each other's files.
    fixtures::TempDir dir;
};

TEST_F(FlacTest, DeliversOneFlacFramePerDecode) {
    // Five full blocks and a short one of 1000, 21480 sample frames in all.
    const uint32_t frames = 4096 * 5 + 1000;
    std::string path = Make("s16.flac", 16, 2, frames);
    FlacDecoder d(path.c_str());
    ASSERT_TRUE(d.GetIsInit());
    EXPECT_EQ(d.GetDecoderName(), "FLAC");
    EXPECT_FALSE(d.AllowUpdateInfo());
    EXPECT_EQ(d.Buffsize(), 65536u);
    EXPECT_EQ(d.Samplerate(), 44100u);
    EXPECT_EQ(d.Channels(), 2);
    EXPECT_EQ(d.Length(), frames);
    EXPECT_EQ(d.Position(), 0u);

    Decoded got = DecodeAll(d);
    // A full block gives 4096 * 2 = 8192 values and the short one 1000 * 2 = 2000. Positions count
    // sample frames, so they grow by half as much, and the closing 0 leaves the position at the
    // end.
    EXPECT_EQ(got.counts, (std::vector<uint32_t>{8192, 8192, 8192, 8192, 8192, 2000, 0}));
    EXPECT_EQ(got.positions, (std::vector<uint32_t>{4096, 8192, 12288, 16384, 20480, frames, frames}));
    // The end is lasting: a call after the first 0 answers 0 again.
    std::vector<int16_t> buf(d.Buffsize());
    EXPECT_EQ(d.Decode(buf.data()), 0u);

    Pcm16 ref = fixtures::FfmpegDecode(path);
    ASSERT_EQ(ref.channels, 2);
    EXPECT_EQ(got.values, ref.samples);

    metaInfo_t meta;
    // Set beforehand to show that GetInfo fills in the artist but leaves the title it was handed.
    meta.Title = "kept";
    d.GetInfo(&meta);
    EXPECT_EQ(meta.Artist, "(No Author-Flac)");
    EXPECT_EQ(meta.Title, "kept");
}

TEST_F(FlacTest, EveryBitDepthConvertsWithoutRounding) {
    // The extremes and the values whose rounding shows, ahead of a chord.
    struct Case {
        int bits;
        // Values around a rounding step: at 24 bits -257 becomes -2, -256 becomes -1, 255 becomes
        // 0 and 256 becomes 1. At 20 bits the step is 16, so -17 becomes -2 and 15 becomes 0.
        std::vector<int32_t> edges;
    } cases[] = {
        {8, {-128, 127, -1, 1, 0}},
        {12, {-2048, 2047, -1, 1, 100}},
        {16, {-32768, 32767, -1, 1}},
        {20, {-524288, 524287, -1, -16, -17, 15}},
        {24, {-8388608, 8388607, -1, -257, -256, 255, 256}},
    };
    for (const Case& c : cases) {
        for (int channels : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << c.bits << " bits, " << channels << " channels");
            // 9000 sample frames reach into a third block, so the conversion is also checked
            // across several Decode calls.
            Pcm32 pcm = fixtures::Chord(c.bits, 32000, channels, 9000, {523.25, 659.25}, 0.7);
            // Dividing by channels puts the same edge value into every channel of one sample
            // frame, so a mix-up between channels alone would not show here; the chord behind it
            // covers the rest.
            for (size_t i = 0; i < c.edges.size() * channels; ++i) pcm.samples[i] = c.edges[i / channels];
            std::string path = dir.file("d" + std::to_string(c.bits) + "_" + std::to_string(channels) + ".flac");
            ASSERT_EQ(fixtures::WriteFlac(path, pcm, c.bits), "");

            FlacDecoder d(path.c_str());
            ASSERT_TRUE(d.GetIsInit());
            Decoded got = DecodeAll(d);
            // Must be fatal: the loop below indexes got.values by the length of the written
            // signal.
            ASSERT_EQ(got.values.size(), pcm.samples.size());
            for (size_t i = 0; i < pcm.samples.size(); ++i)
                ASSERT_EQ(got.values[i], Expected16(pcm.samples[i], c.bits)) << "value " << i << " from " << pcm.samples[i];
            // ffmpeg's decoding serves as a second opinion, independent of the arithmetic in
            // Expected16.
            EXPECT_EQ(got.values, fixtures::FfmpegDecode(path).samples);
        }
    }
}

TEST_F(FlacTest, ConversionRuleOnItsOwn) {
    // At 24 bits the low 8 bits are dropped, rounding down: -257 becomes -2 and 0x12345 becomes
    // 0x123.
    const int32_t src[] = {-1, -257, 0x7FFFFF, -0x800000, 0x12345};
    int16_t dst[5];
    convertBuffersGeneric(src, dst, 5, 24);
    EXPECT_EQ(std::vector<int16_t>(dst, dst + 5), (std::vector<int16_t>{-1, -2, 32767, -32768, 0x123}));
    // 0x1FF times 256 is 0x1FF00; its low 16 bits, 0xFF00, read as -256.
    const int32_t small[] = {-128, 127, 0x1FF};  // only the low 16 bits count
    convertBuffersGeneric(small, dst, 3, 8);
    EXPECT_EQ(std::vector<int16_t>(dst, dst + 3), (std::vector<int16_t>{-32768, 32512, -256}));
    // At 12 bits the factor is 16: 2047 becomes 32752, and 0x10005 becomes 0x100050, of which 0x50
    // remains.
    const int32_t twelve[] = {-2048, 2047, 0x10005};
    convertBuffersGeneric(twelve, dst, 3, 12);
    EXPECT_EQ(std::vector<int16_t>(dst, dst + 3), (std::vector<int16_t>{-32768, 32752, 0x50}));
    // At 16 bits nothing is scaled, but the upper half is still cut off: 0x18000 leaves 0x8000,
    // which is -32768.
    const int32_t sixteen[] = {0x18000, -32768};
    convertBuffersGeneric(sixteen, dst, 2, 16);
    EXPECT_EQ(std::vector<int16_t>(dst, dst + 2), (std::vector<int16_t>{-32768, -32768}));
}

// A seek resumes with the FLAC frame after the one holding the target, in
// the usual blocks of 4096 as in blocks of 16, where one Decode takes many
// FLAC frames.
TEST_F(FlacTest, SeekResumesWithTheNextFlacFrame) {
    // nextFrame is (target / block + 1) * block. 5000 lies in the block from 4096, so 8192
    // follows. A target on a block's first sample frame skips that whole block too: 8192 leads to
    // 12288, and with blocks of 16, 1008 leads to 1024.
    const struct {
        unsigned block;
        uint32_t frames, target;
        uint32_t nextFrame;  // first frame of what the next Decode delivers
    } cases[] = {{4096, 4096 * 6, 5000, 8192},  {4096, 4096 * 6, 8192, 12288}, {4096, 4096 * 6, 0, 4096},
                 {4096, 4096 * 6, 4095, 4096},  {4096, 4096 * 6, 20479, 20480}, {16, 20000, 1000, 1008},
                 {16, 20000, 1008, 1024},       {16, 20000, 0, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "blocks of " << c.block << ", Seek(" << c.target << ")");
        fixtures::FlacOptions opt;
        opt.blocksize = c.block;
        std::string path = Make("seek" + std::to_string(c.block) + ".flac", 16, 2, c.frames, opt);
        Pcm16 ref = fixtures::FfmpegDecode(path);
        ASSERT_EQ(ref.samples.size(), size_t(c.frames) * 2);
        FlacDecoder d(path.c_str());
        ASSERT_TRUE(d.GetIsInit());
        std::vector<int16_t> buf(d.Buffsize());
        // Decoding once first makes the seek start from a running stream. The count is 8192 for
        // both block sizes, as one call gathers 256 blocks of 16.
        ASSERT_EQ(d.Decode(buf.data()), 8192u);
        d.Seek(c.target);
        // Until the next Decode the position is the target asked for. After it, the position
        // follows the audio really delivered, so it moves on by more than the 4096 sample frames
        // of that call.
        EXPECT_EQ(d.Position(), c.target);
        ASSERT_EQ(d.Decode(buf.data()), 8192u);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 8192, ref.samples.begin() + size_t(c.nextFrame) * 2));
        EXPECT_EQ(d.Position(), c.nextFrame + 4096);
        // With target 20479 nothing is left here: 20480 + 4096 is already the end. DecodeAll still
        // records the closing 0, so positions.back() exists.
        Decoded rest = DecodeAll(d);
        EXPECT_EQ(rest.positions.back(), c.frames);
        EXPECT_EQ(rest.values.size(), (size_t(c.frames) - c.nextFrame - 4096) * 2);
    }
}

TEST_F(FlacTest, StreamWithoutStatedLength) {
    fixtures::FlacOptions opt;
    opt.stateLength = false;
    std::string path = Make("nolength.flac", 16, 2, 4096 * 4, opt);
    FlacDecoder d(path.c_str());
    ASSERT_TRUE(d.GetIsInit());
    EXPECT_EQ(d.Length(), 0u);
    std::vector<int16_t> buf(d.Buffsize());
    ASSERT_EQ(d.Decode(buf.data()), 8192u);
    ASSERT_EQ(d.Decode(buf.data()), 8192u);
    // The seek is ignored and the position stays where decoding had brought it.
    d.Seek(100);  // beyond the stated length of 0
    EXPECT_EQ(d.Position(), 8192u);
    d.Seek(0);
    EXPECT_EQ(d.Position(), 0u);
    // Seek(0) is within a length of 0 and takes effect. The first block is skipped as after other
    // seeks, so three of the four blocks come and the position goes from 0 straight to 8192.
    Decoded rest = DecodeAll(d);
    EXPECT_EQ(rest.counts, (std::vector<uint32_t>{8192, 8192, 8192, 0}));
    EXPECT_EQ(rest.positions, (std::vector<uint32_t>{8192, 12288, 16384, 16384}));
}

// A later frame that changes the stream's layout ends the track after the
// frames that match it.
TEST_F(FlacTest, LaterFrameWithOtherLayoutEndsTheTrack) {
    struct Case {
        const char* name;
        int rate, channels;
    } cases[] = {{"rate", 48000, 2}, {"channels", 44100, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Make(std::string(c.name) + ".flac", 16, 2, 4096 * 2);
        std::string other = Make(std::string(c.name) + "_tail.flac", 16, c.channels, 4096 * 2, {}, c.rate);
        // The tail's frames carry their own rate and channel count, which contradict what the
        // first file's header states.
        ASSERT_TRUE(fixtures::AppendFlacFrames(path, other));
        FlacDecoder d(path.c_str());
        ASSERT_TRUE(d.GetIsInit());
        Decoded got = DecodeAll(d);
        EXPECT_EQ(got.counts, (std::vector<uint32_t>{8192, 8192, 0}));
        std::vector<int16_t> buf(d.Buffsize());
        EXPECT_EQ(d.Decode(buf.data()), 0u);
    }
}

TEST_F(FlacTest, FrameBiggerThanTheBufferEndsTheTrack) {
    fixtures::FlacOptions opt;
    // 32768 * 2 values equal Buffsize() of 65536, the largest stereo block that can be delivered.
    opt.blocksize = 32768;  // stereo: exactly the capacity
    std::string fits = Make("fits.flac", 16, 2, 32768 * 2, opt);
    FlacDecoder a(fits.c_str());
    ASSERT_TRUE(a.GetIsInit());
    EXPECT_EQ(DecodeAll(a).counts, (std::vector<uint32_t>{65536, 65536, 0}));

    // 40000 * 2 = 80000 values exceed the buffer. The block is not delivered in part: the first
    // call already answers 0.
    opt.blocksize = 40000;
    std::string big = Make("big.flac", 16, 2, 40000 * 2, opt);
    FlacDecoder b(big.c_str());
    ASSERT_TRUE(b.GetIsInit());
    EXPECT_EQ(DecodeAll(b).counts, (std::vector<uint32_t>{0}));
    // The target lies in the second oversized block; decoding from there must also come to an end.
    b.Seek(50000);
    EXPECT_EQ(DecodeAll(b).counts.back(), 0u);
}

TEST_F(FlacTest, UnopenableFileIsNotSetUp) {
    auto d = std::make_unique<FlacDecoder>(dir.file("missing.flac").c_str());
    EXPECT_FALSE(d->GetIsInit());
    EXPECT_STREQ(d->GetErrInfo(), "");
}

// Damaged files are set up (the library reads lazily) and play what can be
// decoded, then end.
TEST_F(FlacTest, DamagedFilesPlayWhatTheyCanThenEnd) {
    std::string good = Make("good.flac", 16, 2, 4096 * 8);
    const std::vector<uint8_t> bytes = fixtures::ReadFile(good);
    const size_t audio = static_cast<size_t>(fixtures::FlacAudioOffset(good));
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        // A corruptCount of 0 leaves the data as given. Offset 8 lies behind the 4-byte marker and
        // the 4-byte block header, so the damage falls inside STREAMINFO; audio + 2 lies just
        // behind the two bytes that begin with the first frame's sync code.
        size_t corruptAt = 0, corruptCount = 0;
    } cases[] = {
        {"magic only", {'f', 'L', 'a', 'C'}},
        {"metadata cut", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20)},
        {"no audio", std::vector<uint8_t>(bytes.begin(), bytes.begin() + audio)},
        {"corrupt streaminfo", bytes, 8, 30},
        {"corrupt first frame", bytes, audio + 2, 10},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("bad.flac");
        ASSERT_TRUE(fixtures::WriteFile(path, c.data));
        ASSERT_TRUE(c.corruptCount == 0 || fixtures::Corrupt(path, c.corruptAt, c.corruptCount));
        FlacDecoder d(path.c_str());
        ASSERT_TRUE(d.GetIsInit());
        // Eight blocks need far fewer than 64 calls, so a decoder that keeps producing from
        // damaged data fails the check for a closing 0.
        Decoded got = DecodeAll(d, 64);
        EXPECT_EQ(got.counts.back(), 0u);
        // Just an upper bound: how much is recovered depends on the damage, but no more than the
        // written signal may come out.
        EXPECT_LE(got.values.size(), size_t(4096) * 8 * 2);
        d.Seek(0);
        EXPECT_EQ(DecodeAll(d, 64).counts.back(), 0u);
    }
}

// Debug lines as "file: message", the line number dropped.
std::vector<std::string> WithoutLineNumbers(const std::vector<std::string>& lines) {
    // Turns "[flac.cpp] 12: text" into "flac.cpp: text", so the expectations survive edits that
    // move lines in the decoder's sources.
    static const std::regex prefix(R"(^\[([^\]]+)\] \d+: (.*)$)");
    std::vector<std::string> out;
    std::smatch m;
    // A line of another shape is kept with a "?" in front, so it makes the comparison fail where
    // dropping it would hide it.
    for (const std::string& l : lines) out.push_back(std::regex_match(l, m, prefix) ? m[1].str() + ": " + m[2].str() : "?" + l);
    return out;
}

// Files opened by device path on a console thread, as the program opens
// them, with the debug log on.
TEST(FlacLog, LinesOfLoadingFailingAndEnding) {
    fixtures::ConsoleSd sd;
    {
        LayerHostScope host;
        Pcm32 pcm = fixtures::Chord(16, 44100, 2, 4096 * 3, {440.0});
        ASSERT_EQ(fixtures::WriteFlac(sd.host("good.flac"), pcm, 16), "");
        ASSERT_EQ(fixtures::WriteFlac(sd.host("rate.flac"), pcm, 16), "");
        // The same samples written again at 48000 Hz; appended to rate.flac, these frames disagree
        // with its 44100 Hz.
        pcm.rate = 48000;
        ASSERT_EQ(fixtures::WriteFlac(sd.host("tail.flac"), pcm, 16), "");
        ASSERT_TRUE(fixtures::AppendFlacFrames(sd.host("rate.flac"), sd.host("tail.flac")));
    }
    // Started after the files are written, so the log holds what the decoders below report.
    sd.StartLog();
    {
        FlacDecoder d("sdmc:/good.flac");
        ASSERT_TRUE(d.GetIsInit());
        EXPECT_EQ(DecodeAll(d).counts, (std::vector<uint32_t>{8192, 8192, 8192, 0}));
    }
    {
        FlacDecoder d("/no/such.flac");
        EXPECT_FALSE(d.GetIsInit());
    }
    {
        FlacDecoder d("rate.flac");
        ASSERT_TRUE(d.GetIsInit());
        EXPECT_EQ(DecodeAll(d).counts, (std::vector<uint32_t>{8192, 8192, 8192, 0}));
    }
    // Taken from libFLAC's own table, so the expected text follows the library's wording.
    const std::string opening = FLAC__StreamDecoderInitStatusString[FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE];
    // The four lines expected for a file that opens; the total is 4096 * 3 = 12288 sample frames,
    // not values.
    const std::vector<std::string> loading = {
        "flac_callbacks.cpp: total_total_samples=12288",
        "flac_callbacks.cpp: bits_per_sample=16",
        "flac_callbacks.cpp: channels=2",
        "flac_callbacks.cpp: sample_rate=44100",
    };
    // In the order of the three blocks above: good.flac gives its loading lines and ends without
    // another, the missing file gives one line, and rate.flac gives its loading lines and then the
    // failure at the foreign frame.
    std::vector<std::string> expected = loading;
    expected.push_back("flac.cpp: Could not initialize the main FLAC decoder: " + opening + "(" +
                       std::to_string(FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE) + ")");
    expected.insert(expected.end(), loading.begin(), loading.end());
    expected.push_back("flac_callbacks.cpp: Error while decoding!");
    EXPECT_EQ(WithoutLineNumbers(sd.StopLog()), expected);
}

TEST(FlacLog, StreamErrorsNameTheirStatus) {
    fixtures::ConsoleSd sd;
    {
        LayerHostScope host;
        ASSERT_EQ(fixtures::WriteFlac(sd.host("bad.flac"), fixtures::Chord(16, 44100, 2, 4096 * 6, {440.0}), 16), "");
        // Damage in the middle of the file leaves the header whole, so the loading lines still
        // come first.
        size_t size = fixtures::ReadFile(sd.host("bad.flac")).size();
        ASSERT_TRUE(fixtures::Corrupt(sd.host("bad.flac"), size / 2, 64));
    }
    sd.StartLog();
    {
        FlacDecoder d("sdmc:/bad.flac");
        ASSERT_TRUE(d.GetIsInit());
        Decoded got = DecodeAll(d);
        EXPECT_EQ(got.counts.back(), 0u);
        EXPECT_LE(got.values.size(), size_t(4096) * 6 * 2);
    }
    std::vector<std::string> lines = WithoutLineNumbers(sd.StopLog());
    // Guards the erase below, which needs four lines, and asks for at least one line beyond them.
    ASSERT_GT(lines.size(), 4u);
    lines.erase(lines.begin(), lines.begin() + 4);  // the loading lines
    int reported = 0;
    // Errors come as pairs of lines, a number and then its name, so each round uses two entries;
    // the second ++i is inside the EXPECT_EQ. How many pairs appear is left open, since it depends
    // on how libFLAC finds its way back into the stream.
    for (size_t i = 0; i < lines.size(); ++i) {
        static const std::regex called(R"(flac_callbacks.cpp: FLAC: decoder error callback was called: (\d+))");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, called)) << lines[i];
        int status = std::stoi(m[1].str());
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[++i], "flac_callbacks.cpp: FLAC: status of " + m[1].str() + ": " +
                                  FLAC__StreamDecoderErrorStatusString[status]);
        ++reported;
    }
    EXPECT_GT(reported, 0);
}

}  // namespace

namespace {

// Every value of a 16-bit signal as the decoder should deliver it.
std::vector<int16_t> As16(const Pcm32& pcm) { return std::vector<int16_t>(pcm.samples.begin(), pcm.samples.end()); }

// Each call but the last collects whole FLAC frames until it holds at least
// 8192 values and two DSP frames' worth of sample frames at the stream's
// rate; the last call brings what is left.
TEST_F(FlacTest, SmallBlocksAreCollectedUntilTheyOutlastTheDsp) {
    const struct Case {
        unsigned block;
        int channels, rate;
        size_t frames;
        // With 192-sample stereo blocks of 384 values, 21 blocks fall short of 8192, so 22 are
        // gathered: 8448. In the eight-channel case 3755 * 8 = 30040 values are needed, and 235
        // blocks of 128 make 30080.
        std::vector<uint32_t> counts;
    } cases[] = {
        {16, 1, 44100, 20000, {8192, 8192, 3616, 0}},
        {16, 2, 44100, 20000, {8192, 8192, 8192, 8192, 7232, 0}},
        {192, 1, 44100, 20000, {8256, 8256, 3488, 0}},  // 43 frames a call
        {192, 2, 44100, 20000, {8448, 8448, 8448, 8448, 6208, 0}},
        {4096, 1, 44100, 20000, {8192, 8192, 3616, 0}},
        {4096, 2, 44100, 20000, {8192, 8192, 8192, 8192, 7232, 0}},
        // Eight channels at 384 kHz: two DSP frames (3755 sample frames)
        // outweigh the 8192 values.
        {16, 8, 384000, 8000, {30080, 30080, 3840, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "blocks of " << c.block << ", " << c.channels << " channels, " << c.rate
                                        << " Hz");
        fixtures::FlacOptions opt;
        opt.blocksize = c.block;
        std::string path = Make("small.flac", 16, c.channels, c.frames, opt, c.rate);
        FlacDecoder d(path.c_str());
        ASSERT_TRUE(d.GetIsInit());
        Decoded got = DecodeAll(d);
        EXPECT_EQ(got.counts, c.counts);
        uint32_t delivered = 0;
        for (size_t i = 0; i < got.counts.size(); ++i) {
            // Values divided by channels are sample frames. The position must match the running
            // sum after every call, the closing 0 included, which adds nothing.
            delivered += got.counts[i] / c.channels;
            EXPECT_EQ(got.positions[i], delivered) << "after call " << i;
        }
        EXPECT_EQ(got.values, fixtures::FfmpegDecode(path).samples);
    }
}

// A frame larger than the stream's stated largest block that no longer fits
// behind the frames collected so far opens the next call: nothing is dropped
// and nothing lands past the buffer.
TEST_F(FlacTest, FrameLargerThanStatedIsKeptForTheNextDecode) {
    fixtures::FlacOptions small;
    small.blocksize = 16;
    fixtures::FlacOptions big;
    big.blocksize = 32768;  // stereo: the whole buffer
    Pcm32 head, tail;
    std::string path = Make("held.flac", 16, 2, 32, small, 44100, &head);
    ASSERT_TRUE(fixtures::AppendFlacFrames(path, Make("big.flac", 16, 2, 32768, big, 44100, &tail)));
    FlacDecoder d(path.c_str());
    ASSERT_TRUE(d.GetIsInit());
    Decoded got = DecodeAll(d);
    // The two small blocks hold 64 values, and 64 + 65536 would overrun the buffer, so the big
    // block waits for the second call. Positions count what was handed out: 32, then 32 + 32768 =
    // 32800.
    EXPECT_EQ(got.counts, (std::vector<uint32_t>{64, 65536, 0}));
    EXPECT_EQ(got.positions, (std::vector<uint32_t>{32, 32800, 32800}));
    std::vector<int16_t> expected = As16(head);
    const std::vector<int16_t> rest = As16(tail);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(got.values, expected);

    // A seek forgets a kept frame: what follows it comes from the stream.
    FlacDecoder s(path.c_str());
    ASSERT_TRUE(s.GetIsInit());
    std::vector<int16_t> buf(s.Buffsize());
    ASSERT_EQ(s.Decode(buf.data()), 64u);
    s.Seek(0);
    // Seek(0) skips the first block of 16, so the second one gives 32 values before the big block
    // is read again. A frame still kept would have come first.
    EXPECT_EQ(DecodeAll(s).counts, (std::vector<uint32_t>{32, 65536, 0}));
}

// A step that fails after some small frames were collected returns those
// frames; the next call ends the track.
TEST_F(FlacTest, FailingStepAfterSmallFramesReturnsWhatCameBefore) {
    fixtures::FlacOptions opt;
    opt.blocksize = 16;
    Pcm32 head;
    std::string path = Make("fails.flac", 16, 2, 1000, opt, 44100, &head);
    // 1000 stereo sample frames are 2000 values, below the 8192 a call gathers, so the first call
    // is still collecting when it meets the 48000 Hz frame.
    ASSERT_TRUE(fixtures::AppendFlacFrames(path, Make("other.flac", 16, 2, 1000, opt, 48000)));
    FlacDecoder d(path.c_str());
    ASSERT_TRUE(d.GetIsInit());
    Decoded got = DecodeAll(d);
    EXPECT_EQ(got.counts, (std::vector<uint32_t>{2000, 0}));
    EXPECT_EQ(got.values, As16(head));
    std::vector<int16_t> buf(d.Buffsize());
    EXPECT_EQ(d.Decode(buf.data()), 0u);
    // Neither the failed step nor the calls after it move the position past the 1000 sample frames
    // delivered.
    EXPECT_EQ(d.Position(), 1000u);
}

}  // namespace
