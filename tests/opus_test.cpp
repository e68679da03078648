#include <gtest/gtest.h>

#include <memory>

#include "decoder_contract.hpp"
#include "formats/opus.hpp"

namespace {

class OpusTest : public codec::FixtureSuite<OpusTest> {
protected:
    // Hides the base class function of the same name, so it has to call that one itself, and does
    // so before dir is used.
    static void SetUpTestSuite() {
        FixtureSuite::SetUpTestSuite();
        ASSERT_TRUE(codec::makeTone(dir->file("stereo.wav"), 48000, 2, 3.0));
        ASSERT_TRUE(codec::makeTone(dir->file("mono.wav"), 44100, 1, 2.0));
        ASSERT_TRUE(codec::makeTone(dir->file("one.wav"), 48000, 2, 1.0));
        ASSERT_TRUE(encode("stereo.wav", "stereo.opus", "--title 'Stereo Song' --artist 'Stereo Band'"));
        ASSERT_TRUE(encode("mono.wav", "mono.opus", ""));
        ASSERT_TRUE(codec::run("oggenc -Q -o " + fixtures::ShellQuote(dir->file("vorbis.ogg")) + " " +
                               fixtures::ShellQuote(dir->file("one.wav"))));
    }
    // The options go into the shell command as they are, so a value with spaces must arrive
    // already quoted, as in 'Stereo Song'; the two paths are quoted here.
    static bool encode(const std::string& wav, const std::string& out, const std::string& options) {
        return codec::run("opusenc --quiet " + options + " " + fixtures::ShellQuote(dir->file(wav)) + " " +
                          fixtures::ShellQuote(dir->file(out)));
    }
};

using Open = codec::Opened<OpusDecoder>;
Open openOpus(const std::string& file, bool seekable = true) { return codec::openOn<OpusDecoder>(file, seekable); }

struct OpusFormat {
    typedef OpusDecoder D;
    static constexpr const char* extension = ".opus";
    static bool make(const std::string& path) {
        return codec::makeTone(path + ".wav", 48000, 2, 2.0) &&
               codec::run("opusenc --quiet " + fixtures::ShellQuote(path + ".wav") + " " + fixtures::ShellQuote(path));
    }
    static Open open(const std::string& path) { return openOpus(path); }
    static constexpr bool opensGarbage = false;
    // The decoder primes itself from the data before the target.
    static constexpr bool replaysExactly = false;
    static constexpr bool mayRefuseTheEnd = true;
};
INSTANTIATE_TYPED_TEST_SUITE_P(Opus, DecoderContract, OpusFormat);

TEST_F(OpusTest, DecodesFullBuffersLikeTheReferenceDecoder) {
    // The mono file is delivered as stereo at 48 kHz like any other.
    for (const char* file : {"stereo.opus", "mono.opus"}) {
        SCOPED_TRACE(file);
        Open o = openOpus(path(file));
        ASSERT_TRUE(o.decoder->GetIsInit());
        EXPECT_EQ(o.decoder->GetDecoderName(), "Opus");
        EXPECT_EQ(o.decoder->Samplerate(), 48000u);
        EXPECT_EQ(o.decoder->Channels(), 2);
        EXPECT_EQ(o.decoder->Buffsize(), 32768u);
        EXPECT_TRUE(o.decoder->AllowUpdateInfo());

        codec::Decoded out = codec::decodeAll(*o.decoder);
        EXPECT_FALSE(out.overflow);
        ASSERT_GE(out.counts.size(), 3u);
        // The last two calls are left out: the final one returns 0 and the one before may be
        // short. Three seconds are 144000 frames or 288000 samples, which makes eight full buffers
        // (262144), one of 25856 and then the 0.
        for (size_t i = 0; i + 2 < out.counts.size(); ++i)
            EXPECT_EQ(out.counts[i], 32768u) << "call " << i;
        EXPECT_GT(out.counts[out.counts.size() - 2], 0u);
        EXPECT_LE(out.counts[out.counts.size() - 2], 32768u);
        EXPECT_EQ(out.counts.back(), 0u);
        EXPECT_EQ(out.pcm.size(), 2u * o.decoder->Length());
        EXPECT_EQ(o.decoder->Position(), o.decoder->Length());

        // The reference decodes at the file's own channel count; a mono
        // channel is expected on both sides at full level.
        fixtures::Pcm16 decoded = fixtures::FfmpegDecode(path(file), "-c:a libopus");
        ASSERT_EQ(decoded.rate, 48000);
        std::vector<int16_t> ref = decoded.samples;
        // A mono reference has each sample written twice, {5, 7} becoming {5, 5, 7, 7}, so that it
        // lines up with the decoder's stereo output.
        if (decoded.channels == 1) {
            std::vector<int16_t> stereo;
            for (int16_t v : ref)
                stereo.insert(stereo.end(), {v, v});
            ref.swap(stereo);
        }
        // Same codec library on both sides; only the final rounding to 16 bits
        // tells them apart: the library's own conversion adds noise-shaped
        // dither of a few LSB.
        codec::Agreement a = codec::compare(out.pcm, ref, 2, 0);
        EXPECT_EQ(out.pcm.size(), ref.size());
        EXPECT_GT(a.correlation, 0.99999);
        EXPECT_LE(a.maxAbsDiff, 24);
        EXPECT_LE(a.rmsDiff, 8.0);
    }
}

TEST_F(OpusTest, TagRuleOnOneLink) {
    codec::checkOggTagRule(
        [](const std::vector<std::string>& comments) {
            std::string options;
            for (const std::string& c : comments) options += " --comment " + fixtures::ShellQuote(c);
            EXPECT_TRUE(encode("one.wav", "tags.opus", options));
            return openOpus(path("tags.opus"));
        },
        "(No Author-Opus)");
}

TEST_F(OpusTest, ChainedStreamTagsFollowTheLinks) {
    ASSERT_TRUE(encode("one.wav", "first.opus", "--title 'Song A' --artist 'Band A'"));
    codec::checkChainedOggTags(
        [](const std::vector<std::string>& second) {
            std::string options;
            for (const std::string& c : second) options += " --comment " + fixtures::ShellQuote(c);
            EXPECT_TRUE(encode("stereo.wav", "second.opus", options));
            EXPECT_TRUE(codec::concatenate({path("first.opus"), path("second.opus")}, path("chain.opus")));
            return openOpus(path("chain.opus"));
        },
        48000,
        [](Decoder& decoder, const std::vector<codec::MetaStep>& steps) {
            EXPECT_EQ(decoder.Length(), 4u * 48000);
            EXPECT_EQ(steps.back().position, 4u * 48000);
        });
}

TEST_F(OpusTest, SeeksInPhase) {
    Open o = openOpus(path("stereo.opus"));
    ASSERT_TRUE(o.decoder->GetIsInit());
    const uint32_t length = o.decoder->Length();
    EXPECT_EQ(length, 3u * 48000);
    std::vector<int16_t> whole = codec::decodeAll(*o.decoder).pcm;

    std::vector<int16_t> buffer(o.decoder->Buffsize());
    o.decoder->Seek(48000);
    EXPECT_EQ(o.decoder->Position(), 48000u);
    ASSERT_EQ(o.decoder->Decode(buffer.data()), 32768u);
    // After the codec's 80 ms pre-roll the output is in phase with decoding
    // through (a one-frame slip of the tone would cost 0.999); the codec's
    // state is not bit-identical, so no sample bound applies.
    const long settled = 2 * 3840;
    std::vector<int16_t> after(buffer.begin() + settled, buffer.end());
    std::vector<int16_t> expected(whole.begin() + 2 * 48000 + settled, whole.begin() + 2 * 48000 + 32768);
    EXPECT_GT(codec::compare(after, expected, 2, 0).correlation, 0.9999);

    // The library may refuse a seek to the very end; one frame before it,
    // the last frame is all that is left.
    o.decoder->Seek(length - 1);
    EXPECT_EQ(o.decoder->Position(), length - 1);
    EXPECT_EQ(o.decoder->Decode(buffer.data()), 2u);
    EXPECT_EQ(o.decoder->Decode(buffer.data()), 0u);
}

TEST_F(OpusTest, UnseekableSourceReportsNoLengthAndIgnoresSeeks) {
    Open o = openOpus(path("stereo.opus"), false);
    ASSERT_TRUE(o.decoder->GetIsInit());
    // Without a real length, Length gives 2^32 - 131, which is -131 held in an unsigned 32-bit
    // value. Code that treats it as a duration has to allow for this.
    EXPECT_EQ(o.decoder->Length(), 4294967165u);
    std::vector<int16_t> buffer(o.decoder->Buffsize());
    ASSERT_EQ(o.decoder->Decode(buffer.data()), 32768u);
    for (uint32_t target : {0u, 1000u, 4294967165u, 4294967295u}) {
        o.decoder->Seek(target);
        EXPECT_EQ(o.decoder->Position(), 16384u) << target;
    }
    codec::Decoded rest = codec::decodeAll(*o.decoder);
    // The first buffer and the rest add up to the full 288000 samples, so the ignored seeks
    // neither skipped nor repeated audio.
    EXPECT_EQ(32768u + rest.pcm.size(), 2u * 3 * 48000);
    metaInfo_t meta;
    o.decoder->GetInfo(&meta);
    EXPECT_EQ(meta.Title, "Stereo Song");
    o.decoder.reset();
    EXPECT_TRUE(codec::stillOpen(*o.source));
}

TEST_F(OpusTest, ErrorMidStreamEndsTheTrackWithoutThatCall) {
    // Dropping an audio page leaves a hole that the library reports. Short
    // pages put the hole well inside the stream.
    ASSERT_TRUE(encode("stereo.wav", "paged.opus", "--max-delay 20"));
    std::vector<uint8_t> bytes = fixtures::ReadFile(path("paged.opus"));
    std::vector<size_t> pages = codec::oggPages(bytes);
    ASSERT_GT(pages.size(), 8u);
    size_t drop = pages.size() / 2;
    // pages holds the byte offset at which each page starts, so this range removes one whole page.
    // The check for more than eight pages guarantees that drop + 1 exists.
    bytes.erase(bytes.begin() + static_cast<long>(pages[drop]), bytes.begin() + static_cast<long>(pages[drop + 1]));
    ASSERT_TRUE(fixtures::WriteFile(path("hole.opus"), bytes));

    Open clean = openOpus(path("paged.opus"));
    std::vector<int16_t> whole = codec::decodeAll(*clean.decoder).pcm;
    Open o = openOpus(path("hole.opus"));
    ASSERT_TRUE(o.decoder->GetIsInit());
    codec::Decoded out = codec::decodeAll(*o.decoder);
    EXPECT_EQ(out.counts.back(), 0u);
    EXPECT_LT(out.pcm.size(), whole.size());
    // The call that meets the hole returns 0 and what it had gathered is not handed out, so the
    // total is a whole number of full buffers.
    EXPECT_EQ(out.pcm.size() % 32768, 0u);
    EXPECT_TRUE(std::equal(out.pcm.begin(), out.pcm.end(), whole.begin()));
}

TEST_F(OpusTest, BadInputNeverCrashes) {
    std::vector<uint8_t> good = fixtures::ReadFile(path("stereo.opus"));
    ASSERT_GT(codec::oggPages(good).size(), 3u);
    const std::vector<codec::BrokenFile> cases = codec::brokenOggFiles(good, fixtures::ReadFile(path("vorbis.ogg")));
    for (const codec::BrokenFile& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fixtures::WriteFile(path("bad.opus"), c.bytes));
        Open o = openOpus(path("bad.opus"));
        EXPECT_EQ(o.decoder->GetIsInit(), c.opens);
        if (c.opens) {
            codec::Decoded out = codec::decodeAll(*o.decoder);
            EXPECT_FALSE(out.overflow);
            EXPECT_EQ(out.counts.back(), 0u);
            // Damage may cost audio but must not add any: 288000 samples is what the intact three
            // seconds hold.
            EXPECT_LE(out.pcm.size(), 2u * 3 * 48000);
        }
        o.decoder.reset();
        EXPECT_TRUE(codec::stillOpen(*o.source));
    }
}

}  // namespace
