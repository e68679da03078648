/*
 * Tests VorbisDecoder and the two Ogg probes on files encoded at test time with oggenc and
 * opusenc. The fixture builds the common inputs once, and single tests derive tagged, chained, cut
 * or broken files from them in the same folder. Decoded samples are checked against ffmpeg or
 * against the decoder's own full run, and file handling is checked by counting open descriptors
 * before and after. The shared decoder contract runs on this format as well, through VorbisFormat.
 */
#include <gtest/gtest.h>

#include <memory>

#include "decoder_contract.hpp"
#include "formats/opus.hpp"
#include "formats/vorbis.hpp"

namespace {

class VorbisTest : public codec::FixtureSuite<VorbisTest> {
protected:
    // The base set-up comes first because the lines below already use dir, and each WAV must exist
    // before it is encoded. A failed ASSERT leaves the function at once, so later inputs are then
    // not made.
    static void SetUpTestSuite() {
        FixtureSuite::SetUpTestSuite();
        ASSERT_TRUE(codec::makeTone(dir->file("mono.wav"), 22050, 1, 2.0));
        ASSERT_TRUE(codec::makeTone(dir->file("stereo.wav"), 44100, 2, 3.0));
        ASSERT_TRUE(codec::makeTone(dir->file("six.wav"), 48000, 6, 2.0));
        ASSERT_TRUE(codec::makeTone(dir->file("one.wav"), 44100, 2, 1.0));
        ASSERT_TRUE(codec::makeTone(dir->file("long.wav"), 44100, 2, 12.0));
        ASSERT_TRUE(encode("mono.wav", "mono.ogg", ""));
        ASSERT_TRUE(encode("stereo.wav", "stereo.ogg", "-t 'Stereo Song' -a 'Stereo Band'"));
        ASSERT_TRUE(encode("six.wav", "six.ogg", ""));
        ASSERT_TRUE(codec::run("opusenc --quiet " + fixtures::ShellQuote(dir->file("one.wav")) + " " +
                               fixtures::ShellQuote(dir->file("opus.opus"))));
    }
    // The file names are quoted here, but options goes to the shell as it is, so that it can hold
    // several words; callers quote the values inside it themselves.
    static bool encode(const std::string& wav, const std::string& out, const std::string& options) {
        return codec::run("oggenc -Q " + options + " -o " + fixtures::ShellQuote(dir->file(out)) + " " +
                          fixtures::ShellQuote(dir->file(wav)));
    }
};

struct VorbisFormat {
    typedef VorbisDecoder D;
    static constexpr const char* extension = ".ogg";
    // The source WAV stays beside the result: "x.ogg" is made from "x.ogg.wav". The encoder runs
    // only when the tone was written.
    static bool make(const std::string& path) {
        return codec::makeTone(path + ".wav", 44100, 2, 2.0) &&
               codec::run("oggenc -Q -o " + fixtures::ShellQuote(path) + " " + fixtures::ShellQuote(path + ".wav"));
    }
    static codec::Opened<VorbisDecoder> open(const std::string& path) { return codec::openPath<VorbisDecoder>(path); }
    static constexpr bool opensGarbage = false;
    static constexpr bool replaysExactly = true;
    static constexpr bool mayRefuseTheEnd = false;
};
// Runs the typed tests of DecoderContract on the files and expectations that VorbisFormat
// describes.
INSTANTIATE_TYPED_TEST_SUITE_P(Vorbis, DecoderContract, VorbisFormat);

TEST_F(VorbisTest, DecodesLikeTheReferenceDecoder) {
    struct Case {
        const char* file;
        uint32_t rate;
        int channels;
    } cases[] = {{"mono.ogg", 22050, 1}, {"stereo.ogg", 44100, 2}, {"six.ogg", 48000, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        VorbisDecoder decoder(path(c.file).c_str());
        ASSERT_TRUE(decoder.GetIsInit());
        EXPECT_EQ(decoder.GetDecoderName(), "Vorbis");
        EXPECT_EQ(decoder.Samplerate(), c.rate);
        EXPECT_EQ(decoder.Channels(), c.channels);
        EXPECT_EQ(decoder.Buffsize(), 32768u);
        EXPECT_TRUE(decoder.AllowUpdateInfo());

        codec::Decoded out = codec::decodeAll(decoder);
        EXPECT_FALSE(out.overflow);
        // The counts are samples over all channels, one per Decode call, with the final 0
        // included. The 3-second stereo file has 264600 samples: 16 calls of 16384, one of 2456,
        // then 0.
        ASSERT_GE(out.counts.size(), 3u);
        EXPECT_EQ(out.counts.back(), 0u);
        for (size_t i = 0; i + 1 < out.counts.size(); ++i) {
            // Half the buffer at most, in whole frames; a frame size that
            // divides the request fills it exactly until the end.
            EXPECT_LE(out.counts[i], 16384u);
            EXPECT_EQ(out.counts[i] % c.channels, 0u);
            // The last call with data may be short, hence i + 2. Six channels are left out because
            // 16384 is no multiple of 6: the most whole frames that fit are 2730, or 16380
            // samples.
            if (c.channels <= 2 && i + 2 < out.counts.size()) {
                EXPECT_EQ(out.counts[i], 16384u) << "call " << i;
            }
        }
        // Length() and Position() count frames, while pcm holds one entry per channel and frame.
        EXPECT_EQ(out.pcm.size(), static_cast<size_t>(c.channels) * decoder.Length());
        EXPECT_EQ(decoder.Position(), decoder.Length());

        // Tremor is an integer decoder; against ffmpeg's floating-point one
        // it stays within rounding. ffmpeg may leave out a short block of
        // the stream, and it delivers 5.1 in its own channel order.
        std::vector<int16_t> ref = fixtures::FfmpegDecode(path(c.file)).samples;
        if (c.channels == 6) {
            // Entry ch is the ffmpeg channel that belongs at place ch in Vorbis order: place 1,
            // the centre, takes channel 2, and place 5, the low-frequency channel, takes channel
            // 3.
            static const int vorbisOrder[6] = {0, 2, 1, 4, 5, 3};
            std::vector<int16_t> reordered(ref.size());
            for (size_t f = 0; f + 6 <= ref.size(); f += 6)
                for (int ch = 0; ch < 6; ++ch)
                    reordered[f + ch] = ref[f + vorbisOrder[ch]];
            ref.swap(reordered);
        }
        codec::Agreement a = codec::compare(out.pcm, ref, c.channels, 1024);
        EXPECT_NEAR(static_cast<double>(out.pcm.size()), static_cast<double>(ref.size()), 1024.0 * c.channels);
        // Fewer than 1024 frames may be left out of the comparison, so a good correlation over a
        // short stretch alone does not pass.
        EXPECT_GT(a.framesCompared + 1024, out.pcm.size() / c.channels);
        EXPECT_GT(a.correlation, 0.99999);
        EXPECT_LE(a.maxAbsDiff, 2);
    }
}

TEST_F(VorbisTest, TagRuleOnOneLink) {
    codec::checkOggTagRule(
        [](const std::vector<std::string>& comments) {
            // Each call encodes the same second of sound again and overwrites tags.ogg, so only
            // the comments differ between the cases.
            std::string options;
            for (const std::string& c : comments) options += " -c " + fixtures::ShellQuote(c);
            // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda has to
            // return a decoder.
            EXPECT_TRUE(encode("one.wav", "tags.ogg", options));
            return codec::openPath<VorbisDecoder>(path("tags.ogg"));
        },
        "(No Author-Vorbis)");
}

TEST_F(VorbisTest, ChainedFileTagsFollowTheLinks) {
    // The links get different serial numbers, 1 here and 2 below, because a chained Ogg stream
    // needs a distinct one for each link. The expected length adds up each link's own frames
    // without resampling: 44100 for one second here and 2 * 22050 for two seconds of the mono
    // file, 88200 together.
    ASSERT_TRUE(encode("one.wav", "first.ogg", "-s 1 -t 'Song A' -a 'Band A'"));
    codec::checkChainedOggTags(
        [](const std::vector<std::string>& second) {
            // The second link has another rate and channel count.
            std::string options = "-s 2";
            for (const std::string& c : second) options += " -c " + fixtures::ShellQuote(c);
            EXPECT_TRUE(encode("mono.wav", "second.ogg", options));
            EXPECT_TRUE(codec::concatenate({path("first.ogg"), path("second.ogg")}, path("chain.ogg")));
            return codec::openPath<VorbisDecoder>(path("chain.ogg"));
        },
        44100,
        [](Decoder& decoder, const std::vector<codec::MetaStep>&) {
            // The first link's rate and channel count stay in force.
            EXPECT_EQ(decoder.Length(), 44100u + 2 * 22050);
            EXPECT_EQ(decoder.Samplerate(), 44100u);
            EXPECT_EQ(decoder.Channels(), 2);
        });
}

// A seek lands on the sample.
TEST_F(VorbisTest, SeeksToTheSample) {
    VorbisDecoder decoder(path("stereo.ogg").c_str());
    ASSERT_TRUE(decoder.GetIsInit());
    const uint32_t length = decoder.Length();
    EXPECT_EQ(length, 3u * 44100);
    // This run leaves the decoder at the end of the track, so the seek below goes backwards and
    // also has to bring it out of the finished state.
    std::vector<int16_t> whole = codec::decodeAll(decoder).pcm;

    std::vector<int16_t> buffer(decoder.Buffsize());
    decoder.Seek(44100);
    EXPECT_EQ(decoder.Position(), 44100u);
    ASSERT_EQ(decoder.Decode(buffer.data()), 16384u);
    // Frame 44100 of a stereo track starts at sample 2 * 44100 = 88200 of the full run. 176400
    // samples remain from there, so the call can fill its whole 16384.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 16384, whole.begin() + 2 * 44100));

}

TEST_F(VorbisTest, ErrorMidStreamEndsTheTrackWithoutThatCall) {
    // Dropping an audio page leaves a hole that the library reports.
    ASSERT_TRUE(encode("long.wav", "long.ogg", ""));
    std::vector<uint8_t> bytes = fixtures::ReadFile(path("long.ogg"));
    std::vector<size_t> pages = codec::oggPages(bytes);
    ASSERT_GT(pages.size(), 8u);
    // The entries of pages are byte offsets into the file. With 9 pages, drop is 4 and the bytes
    // from pages[4] up to pages[5] go; more than 8 pages keep the cut away from the headers and
    // leave pages[drop + 1] in range.
    size_t drop = pages.size() / 2;
    bytes.erase(bytes.begin() + static_cast<long>(pages[drop]), bytes.begin() + static_cast<long>(pages[drop + 1]));
    ASSERT_TRUE(fixtures::WriteFile(path("hole.ogg"), bytes));

    VorbisDecoder clean(path("long.ogg").c_str());
    std::vector<int16_t> whole = codec::decodeAll(clean).pcm;
    VorbisDecoder decoder(path("hole.ogg").c_str());
    ASSERT_TRUE(decoder.GetIsInit());
    codec::Decoded out = codec::decodeAll(decoder);
    EXPECT_EQ(out.counts.back(), 0u);
    EXPECT_LT(out.pcm.size(), whole.size());
    // Only full calls may remain: samples gathered in the call that meets the hole are not
    // delivered. If the tenth call failed, exactly 9 * 16384 = 147456 samples would be left, equal
    // to the start of the undamaged track.
    EXPECT_EQ(out.pcm.size() % 16384, 0u);
    EXPECT_TRUE(std::equal(out.pcm.begin(), out.pcm.end(), whole.begin()));
}

TEST_F(VorbisTest, EveryPathClosesTheFileExactlyOnce) {
    std::vector<uint8_t> good = fixtures::ReadFile(path("stereo.ogg"));
    ASSERT_GT(codec::oggPages(good).size(), 3u);
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;  // none: the path does not exist
        bool exists;
        bool opens;
    };
    std::vector<Case> cases = {{"missing", {}, false, false}, {"valid", good, true, true}};
    // The broken variants are derived from the valid file, with the Opus file as a second source;
    // each says itself whether the decoder should open it.
    for (codec::BrokenFile& b : codec::brokenOggFiles(good, fixtures::ReadFile(path("opus.opus"))))
        cases.push_back({b.name, std::move(b.bytes), true, b.opens});
    // Taken before any decoder exists; every case must return to this number, so a descriptor
    // leaked or closed once too often shows at the case that did it.
    const int before = codec::openDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path("case-" + c.name);
        if (c.exists) {
            ASSERT_TRUE(fixtures::WriteFile(file, c.bytes));
        }
        {
            // The inner block ends the decoder's life before the count after it is checked. A file
            // that exists but is refused still counts as open until then; a missing one never
            // does.
            VorbisDecoder decoder(file.c_str());
            EXPECT_EQ(decoder.GetIsInit(), c.opens);
            // The file stays open for the decoder's life whenever it opened.
            EXPECT_EQ(codec::openDescriptors(), before + (c.exists ? 1 : 0));
            if (c.opens) {
                codec::Decoded out = codec::decodeAll(decoder);
                EXPECT_FALSE(out.overflow);
                EXPECT_EQ(out.counts.back(), 0u);
                // No variant may yield more than the whole valid track, 3 seconds of stereo or
                // 264600 samples, so a damaged file cannot make the decoder repeat data without
                // end.
                EXPECT_LE(out.pcm.size(), 2u * 3 * 44100);
            }
        }
        EXPECT_EQ(codec::openDescriptors(), before);
    }
}

// Both Ogg probes, on the same files: each answers for its own codec only
// and closes whatever it opened.
TEST_F(VorbisTest, ProbesAnswerAndCloseWhatTheyOpen) {
    ASSERT_TRUE(fixtures::WriteFile(path("empty.ogg"), {}));
    struct Case {
        const char* file;
        int vorbis;  // 0, -1, or any other negative code (-2 here)
        bool opus;
    } cases[] = {{"stereo.ogg", 0, false},  {"six.ogg", 0, false},    {"missing.ogg", -1, false},
                 {"opus.opus", -2, true},   {"stereo.wav", -2, false}, {"empty.ogg", -2, false}};
    const int before = codec::openDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        int result = isVorbis(path(c.file).c_str());
        // -2 in the table stands for any negative result except -1, which is kept for a file that
        // cannot be opened; an empty file does open and so belongs to the first group.
        if (c.vorbis == -2) {
            EXPECT_LT(result, 0);
            EXPECT_NE(result, -1);
        } else {
            EXPECT_EQ(result, c.vorbis);
        }
        EXPECT_EQ(isOpus(path(c.file).c_str()) == 0, c.opus);
    }
    // Counted once after all twelve probe calls, so a descriptor left open by either probe on any
    // file shows here.
    EXPECT_EQ(codec::openDescriptors(), before);
}

}  // namespace
