/*
 * Writes small WAV files, decodes them with WavDecoder and compares the result with ffmpeg, sox or
 * values worked out by hand. Tests built on WavTest create their input in the fixture's directory,
 * check GetIsInit before they read, and mostly drain the decoder through DecodeAll. Decode counts
 * single 16-bit values over the channels together, while Position, Length and Seek count frames,
 * so the expectations keep converting by the channel count. The shared DecoderContract suite is
 * run for this format too, and the last test repeats opening, seeking and reading with device
 * paths.
 */
#include "formats/wav.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <memory>

#include "decoder_contract.hpp"
#include "fixtures.hpp"
#include "fixtures_log.hpp"
#include "layer.h"

namespace {

using fixtures::Pcm16;

// Every value the decoder delivers, read until Decode answers 0.
std::vector<int16_t> DecodeAll(WavDecoder& d, std::vector<uint32_t>* counts = nullptr) {
    // The decoder must be set up already, and reading starts at its current position, so after a
    // seek only the remainder is returned.
    std::vector<int16_t> all;
    // Buffsize is a number of 16-bit values, not bytes, so it sizes the vector directly.
    std::vector<int16_t> buf(d.Buffsize());
    for (;;) {
        uint32_t n = d.Decode(buf.data());
        // Recorded before the end test, so the list finishes with the terminating 0.
        if (counts) counts->push_back(n);
        if (n == 0) return all;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do
        // not compile in a function that returns a vector.
        EXPECT_LE(n, d.Buffsize());
        all.insert(all.end(), buf.begin(), buf.begin() + n);
    }
}

// Type parameter for DecoderContract: it ties the decoder to its file extension and to ways of
// making and opening a test file.
struct WavFormat {
    typedef WavDecoder D;
    static constexpr const char* extension = ".wav";
    static bool make(const std::string& path) { return codec::makeTone(path, 44100, 2, 2.0); }
    static codec::Opened<WavDecoder> open(const std::string& path) { return codec::openPath<WavDecoder>(path); }
    static constexpr bool opensGarbage = false;
    static constexpr bool replaysExactly = true;
    static constexpr bool mayRefuseTheEnd = false;
};
INSTANTIATE_TYPED_TEST_SUITE_P(Wav, DecoderContract, WavFormat);

// gtest builds a new fixture object for each test, so `dir` and the files in it are not shared
// between tests.
class WavTest : public ::testing::Test {
protected:
    // Writes a two-note chord under `name` and returns its path. `frames` is per channel, so 1000
    // frames in stereo are 2000 values. WriteWav has to answer an empty string; a failure is
    // recorded but does not stop the calling test.
    std::string Make(const std::string& name, int channels, size_t frames, int subformat = SF_FORMAT_PCM_16,
                     int rate = 44100) {
        std::string path = dir.file(name);
        Pcm16 pcm = fixtures::Chord16(rate, channels, frames, {440.0, 660.0}, 0.8);
        EXPECT_EQ(fixtures::WriteWav(path, pcm, subformat), "");
        return path;
    }
    fixtures::TempDir dir;
};

// Position and length count frames per channel; a read is always 16384 values.
TEST_F(WavTest, PositionsCountFramesPerChannel) {
    // `afterFirst` is 16384 / channels rounded down: with 3 channels the first read covers 5461
    // whole frames (16383 values) and one value of the next, which Position does not count yet.
    struct Case {
        int channels;
        uint32_t frames;
        uint32_t afterFirst;
    } cases[] = {{1, 100000, 16384}, {2, 100000, 8192}, {3, 30000, 5461}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels");
        std::string path = Make("p" + std::to_string(c.channels) + ".wav", c.channels, c.frames);
        WavDecoder d(path.c_str());
        ASSERT_TRUE(d.GetIsInit());
        EXPECT_EQ(d.GetDecoderName(), "Wave");
        EXPECT_EQ(d.Buffsize(), 16384u);
        EXPECT_EQ(d.Channels(), c.channels);
        EXPECT_EQ(d.Samplerate(), 44100u);
        EXPECT_EQ(d.Length(), c.frames);
        EXPECT_EQ(d.Position(), 0u);

        std::vector<int16_t> buf(d.Buffsize());
        ASSERT_EQ(d.Decode(buf.data()), 16384u);
        EXPECT_EQ(d.Position(), c.afterFirst);

        // The remainder comes in full reads and one short one, then 0; the
        // position never drifts, also when reads end inside a frame.
        uint64_t values = 16384;
        for (uint32_t n; (n = d.Decode(buf.data())) != 0;) {
            values += n;
            // A short read is allowed only if it completes the file: 3 channels give 90000 values,
            // so five full reads and then 8080.
            EXPECT_TRUE(n == 16384u || values == uint64_t(c.frames) * c.channels);
            EXPECT_EQ(d.Position(), values / c.channels);
        }
        EXPECT_EQ(values, uint64_t(c.frames) * c.channels);
        EXPECT_EQ(d.Position(), c.frames);
        // The loop has already consumed one 0; asking again must not restart or deliver anything.
        EXPECT_EQ(d.Decode(buf.data()), 0u);
    }
}

// The 60000 values come in reads that end one value into a frame (16384), two values into a frame
// (32768) and then on a frame boundary (49152). Comparing the joined reads with ffmpeg's output
// shows a value lost, repeated or moved to another channel at those joins.
TEST_F(WavTest, ThreeChannelReadsSplitFramesWithoutLosingValues) {
    std::string path = Make("three.wav", 3, 20000);
    WavDecoder d(path.c_str());
    ASSERT_TRUE(d.GetIsInit());
    Pcm16 ref = fixtures::FfmpegDecode(path);
    ASSERT_EQ(ref.channels, 3);
    EXPECT_EQ(DecodeAll(d), ref.samples);
}

// A seek places the library at the frame's first value.
TEST_F(WavTest, SeekPlacesTheLibraryAtTheFrame) {
    std::string path = Make("seek.wav", 2, 50000);
    WavDecoder d(path.c_str());
    ASSERT_TRUE(d.GetIsInit());
    Pcm16 ref = fixtures::FfmpegDecode(path);
    std::vector<int16_t> buf(d.Buffsize());

    d.Seek(1000);
    EXPECT_EQ(d.Position(), 1000u);
    ASSERT_EQ(d.Decode(buf.data()), 16384u);
    // Frame 1000 in stereo starts at value 2000. The comparison covers the full buffer, so the
    // reference needs at least 18384 values; 50000 frames give 100000.
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), ref.samples.begin() + 2000));
    EXPECT_EQ(d.Position(), 1000u + 8192u);
}

// If the two values left over from the split frame were still delivered after the seek, the output
// would be shifted against the reference, which starts at value 30 (frame 10 × 3 channels).
TEST_F(WavTest, SeekInsideASplitFrameDropsItsRest) {
    std::string path = Make("seek3.wav", 3, 20000);
    WavDecoder d(path.c_str());
    ASSERT_TRUE(d.GetIsInit());
    Pcm16 ref = fixtures::FfmpegDecode(path);
    std::vector<int16_t> buf(d.Buffsize());
    ASSERT_EQ(d.Decode(buf.data()), 16384u);  // ends one value into a frame
    d.Seek(10);
    ASSERT_EQ(d.Decode(buf.data()), 16384u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), ref.samples.begin() + 30));
    // 10 + 5461 = 5471: the count restarts from the seek target, and the frame split by this read
    // is left out again.
    EXPECT_EQ(d.Position(), 10u + 16384u / 3);
}

// Each encoding decodes as ffmpeg decodes the same file to 16 bits, except
// ADPCM: ffmpeg rounds each reconstructed step its own way and the predictor
// carries that error on through a block, so there the output must equal sox's
// decode exactly and stay within `ffmpegBound` of ffmpeg's.
TEST_F(WavTest, EncodingsMatchReferenceDecoders) {
    struct Case {
        const char* name;
        int subformat;
        int bits;  // of the generated signal
        // Largest difference allowed for a single value; 0 selects exact comparison.
        int ffmpegBound;
        bool soxExact;
    } cases[] = {
        {"pcm_u8", SF_FORMAT_PCM_U8, 8, 0, false},       {"pcm_16", SF_FORMAT_PCM_16, 16, 0, false},
        {"pcm_24", SF_FORMAT_PCM_24, 24, 0, false},      {"pcm_32", SF_FORMAT_PCM_32, 32, 0, false},
        {"float", SF_FORMAT_FLOAT, 24, 0, false},        {"double", SF_FORMAT_DOUBLE, 32, 0, false},
        {"alaw", SF_FORMAT_ALAW, 16, 0, false},          {"ulaw", SF_FORMAT_ULAW, 16, 0, false},
        {"ima_adpcm", SF_FORMAT_IMA_ADPCM, 16, 128, true}, {"ms_adpcm", SF_FORMAT_MS_ADPCM, 16, 1024, true},
    };
    for (const Case& c : cases) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << channels << " channels");
            std::string path = dir.file(std::string(c.name) + std::to_string(channels) + ".wav");
            fixtures::Pcm32 pcm = fixtures::Chord(c.bits, 22050, channels, 30000, {300.0, 1234.5, 5000.0}, 0.9);
            ASSERT_EQ(fixtures::WriteWav(path, pcm, c.bits, c.subformat), "");

            WavDecoder d(path.c_str());
            ASSERT_TRUE(d.GetIsInit());
            EXPECT_EQ(d.Samplerate(), 22050u);
            EXPECT_EQ(d.Channels(), channels);
            std::vector<int16_t> ours = DecodeAll(d);
            // Checked against Length rather than the 30000 frames written, since ADPCM is stored
            // in whole blocks and the last may be padded.
            EXPECT_EQ(d.Length() * channels, ours.size());

            Pcm16 ref = fixtures::FfmpegDecode(path);
            ASSERT_EQ(ref.channels, channels);
            EXPECT_EQ(ours.size(), ref.samples.size());
            if (c.ffmpegBound == 0) {
                EXPECT_EQ(ours, ref.samples);
            } else {
                EXPECT_LE(fixtures::MaxAbsDiff(ours, ref.samples), c.ffmpegBound);
            }
            if (c.soxExact) {
                EXPECT_EQ(ours, fixtures::SoxDecode(path).samples);
            }
        }
    }
}

// Float data beyond full scale clips; values in range round to the nearest step.
TEST_F(WavTest, FloatSamplesScaleRoundAndClip) {
    std::string path = dir.file("clip.wav");
    {
        SF_INFO info = {};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        // Each value is exact in a 32-bit float, so storing it adds no rounding. Scaling by 32768
        // turns 0.5 into 16384, and 1.0 into 32768, which clips to 32767; the last three are 0.25,
        // 0.75 and -0.75 of a step and become 0, 1 and -1.
        const double v[] = {0.5, -0.5, 1.0, -1.0, 1.5, -2.0, 0.25 / 32768, 0.75 / 32768, -0.75 / 32768};
        sf_writef_double(f, v, 9);
        // Closing completes the file, so it has to happen before the decoder opens it.
        sf_close(f);
    }
    WavDecoder d(path.c_str());
    ASSERT_TRUE(d.GetIsInit());
    EXPECT_EQ(DecodeAll(d), (std::vector<int16_t>{16384, -16384, 32767, -32768, 32767, -32768, 0, 1, -1}));
}

TEST_F(WavTest, GetInfoSetsOnlyThePlaceholderArtist) {
    std::string path = Make("meta.wav", 1, 1000);
    WavDecoder d(path.c_str());
    ASSERT_TRUE(d.GetIsInit());
    metaInfo_t meta;
    // Filled in beforehand so that an overwrite or a clear by GetInfo would show.
    meta.Title = "kept";
    d.GetInfo(&meta);
    EXPECT_EQ(meta.Artist, "(No Author-Wav)");
    EXPECT_EQ(meta.Title, "kept");
    EXPECT_TRUE(meta.Album.empty());
}

TEST_F(WavTest, UnreadableFilesAreNotSetUp) {
    std::string riffOnly = dir.file("riff.wav");
    ASSERT_TRUE(fixtures::WriteFile(riffOnly, {'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'A', 'V', 'E', 'j', 'u', 'n', 'k'}));
    std::string header = dir.file("header.wav");
    Make("full.wav", 2, 1000);
    std::vector<uint8_t> full = fixtures::ReadFile(dir.file("full.wav"));
    // 20 bytes hold the 12-byte RIFF/WAVE header and the first chunk's 8-byte header, but none of
    // that chunk's body.
    ASSERT_TRUE(fixtures::WriteFile(header, std::vector<uint8_t>(full.begin(), full.begin() + 20)));
    // Another container that libsndfile reads, which is no RIFF/WAVE file.
    std::string aiff = dir.file("tone.aiff");
    {
        SF_INFO info = {};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(aiff.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        short s[100] = {};
        sf_writef_short(f, s, 100);
        sf_close(f);
    }
    for (const std::string& path : {dir.file("missing.wav"), riffOnly, header, aiff}) {
        SCOPED_TRACE(path);
        auto d = std::make_unique<WavDecoder>(path.c_str());
        EXPECT_FALSE(d->GetIsInit());
        // A refused file leaves the error text empty, so callers have to look at GetIsInit.
        EXPECT_STREQ(d->GetErrInfo(), "");
    }
}

// Damaged ADPCM blocks decode what they can, then the track ends; nothing is
// read past the buffer.
TEST_F(WavTest, DamagedDataEndsTheTrack) {
    struct Case {
        const char* name;
        int subformat;
        bool truncate;
    } cases[] = {
        {"trunc_ima", SF_FORMAT_IMA_ADPCM, true},
        {"trunc_ms", SF_FORMAT_MS_ADPCM, true},
        {"noise_ms", SF_FORMAT_MS_ADPCM, false},
        {"noise_ima", SF_FORMAT_IMA_ADPCM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Make(std::string(c.name) + ".wav", 2, 40000, c.subformat);
        // Measured before the damage, because both kinds of damage are placed relative to the
        // intact size.
        size_t size = fixtures::ReadFile(path).size();
        if (c.truncate)
            ASSERT_TRUE(fixtures::Truncate(path, size / 3 + 1));
        else
            ASSERT_TRUE(fixtures::Corrupt(path, 200, size - 200));
        WavDecoder d(path.c_str());
        if (!d.GetIsInit()) continue;  // rejecting the file is fine too
        std::vector<uint32_t> counts;
        std::vector<int16_t> all = DecodeAll(d, &counts);
        // Length counts frames and these files are stereo, hence the factor 2.
        EXPECT_LE(all.size(), uint64_t(d.Length()) * 2);
        // The intact file holds 40000 × 2 = 80000 values, so a cut one must deliver fewer.
        if (c.truncate) {
            EXPECT_LT(all.size(), 80000u);
        }
        EXPECT_EQ(counts.back(), 0u);
    }
}

// On a console thread the decoder opens device paths, as the program does,
// and whatever happens it writes nothing to the debug log.
TEST(WavOnConsole, DevicePathsAndNoDebugLines) {
    fixtures::ConsoleSd sd;
    {
        LayerHostScope host;
        ASSERT_EQ(fixtures::WriteWav(sd.host("tone.wav"), fixtures::Tone(8000, 2, 20000), SF_FORMAT_PCM_16), "");
        ASSERT_TRUE(fixtures::WriteFile(sd.host("bad.wav"), {'R', 'I', 'F', 'F', 9, 0, 0, 0, 'W', 'A', 'V', 'E', 0}));
    }
    // Started after the files are written, so the log covers just the decoders' work.
    sd.StartLog();
    for (const char* path : {"sdmc:/tone.wav", "/tone.wav", "tone.wav"}) {
        SCOPED_TRACE(path);
        WavDecoder d(path);
        ASSERT_TRUE(d.GetIsInit());
        EXPECT_EQ(d.Length(), 20000u);
        // A seek beyond the end must not leave the decoder stuck there: the next seek to 100 still
        // has to yield the remaining 19900 frames, 39800 values.
        d.Seek(d.Length() + 1);
        d.Seek(100);
        EXPECT_EQ(DecodeAll(d).size(), (20000u - 100u) * 2);
    }
    // The last two name a file that exists on the SD card but under other devices, so they must
    // not fall back to it.
    for (const char* path : {"sdmc:/bad.wav", "sdmc:/missing.wav", "romfs:/tone.wav", "nand:/tone.wav"}) {
        SCOPED_TRACE(path);
        WavDecoder d(path);
        EXPECT_FALSE(d.GetIsInit());
    }
    // Each decoder was destroyed at the end of its loop pass, so lines written while closing would
    // be caught as well.
    EXPECT_EQ(sd.StopLog(), std::vector<std::string>{});
}

}  // namespace
