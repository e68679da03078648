#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "decoder_contract.hpp"
#include "formats/mp3.hpp"
#include "in_child.hpp"

namespace {

// An ID3v2.3 tag with the given text frames; each frame's text is
// ISO-8859-1 (encoding byte 0) and may be empty.
std::vector<uint8_t> id3v2(const std::vector<std::pair<std::string, std::string>>& frames) {
    std::vector<uint8_t> body;
    for (const auto& [id, text] : frames) {
        // The size counts the encoding byte as well as the text: "The Band" gives 9, and an empty
        // text gives 1.
        uint32_t size = static_cast<uint32_t>(text.size() + 1);
        body.insert(body.end(), id.begin(), id.end());
        // Version 2.3 stores a frame's size as a plain big-endian 32-bit number, unlike the tag's
        // own size below.
        for (int shift = 24; shift >= 0; shift -= 8)
            body.push_back(static_cast<uint8_t>(size >> shift));
        // Two flag bytes, then the encoding byte that the size already includes.
        body.insert(body.end(), {0, 0, 0});
        body.insert(body.end(), text.begin(), text.end());
    }
    uint32_t size = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, 0};
    // The tag size is spread over four bytes of 7 bits each, high bits first, and leaves out the
    // 10-byte header. A body of 257 bytes is written as 0, 0, 2, 1.
    for (int shift = 21; shift >= 0; shift -= 7)
        tag.push_back(static_cast<uint8_t>((size >> shift) & 0x7f));
    tag.insert(tag.end(), body.begin(), body.end());
    return tag;
}

class Mp3Test : public codec::FixtureSuite<Mp3Test> {
protected:
    static void SetUpTestSuite() {
        FixtureSuite::SetUpTestSuite();
        ASSERT_TRUE(codec::makeTone(dir->file("stereo44.wav"), 44100, 2, 3.0));
        ASSERT_TRUE(codec::makeTone(dir->file("mono22.wav"), 22050, 1, 2.0));
        ASSERT_TRUE(codec::makeTone(dir->file("stereo48.wav"), 48000, 2, 2.0));
        // CBR with the encoder's info frame, VBR mono, and a bare CBR stream
        // that states no length anywhere (no info frame, no tags).
        ASSERT_TRUE(encode("stereo44.wav", "cbr.mp3", "-b:a 128k"));
        ASSERT_TRUE(encode("mono22.wav", "vbr_mono.mp3", "-q:a 4"));
        ASSERT_TRUE(encode("stereo48.wav", "bare.mp3", "-b:a 160k -write_xing 0 -id3v2_version 0"));
    }
    // Reads and writes in the suite's directory, so the WAV must have been made first. The options
    // go in unquoted because they hold several words for the shell to split, and they stand after
    // the input so that ffmpeg applies them to the output. With -nostdin, ffmpeg leaves the test's
    // input alone.
    static bool encode(const std::string& wav, const std::string& mp3, const std::string& options) {
        return codec::run("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + fixtures::ShellQuote(dir->file(wav)) +
                          " -c:a libmp3lame " + options + " " + fixtures::ShellQuote(dir->file(mp3)));
    }
};

using Open = codec::Opened<Mp3Decoder>;
Open openMp3(const std::string& file, bool seekable = true) { return codec::openOn<Mp3Decoder>(file, seekable); }

struct Mp3Format {
    typedef Mp3Decoder D;
    static constexpr const char* extension = ".mp3";
    static bool make(const std::string& path) {
        return codec::makeTone(path + ".wav", 44100, 2, 2.0) &&
               codec::run("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + fixtures::ShellQuote(path + ".wav") +
                          " -c:a libmp3lame -b:a 128k " + fixtures::ShellQuote(path));
    }
    static Open open(const std::string& path) { return openMp3(path); }
    static constexpr bool opensGarbage = false;
    static constexpr bool replaysExactly = true;
    static constexpr bool mayRefuseTheEnd = false;
};
INSTANTIATE_TYPED_TEST_SUITE_P(Mp3, DecoderContract, Mp3Format);

TEST_F(Mp3Test, DecodesLikeTheReferenceDecoder) {
    struct Case {
        const char* file;
        int rate;
        int channels;
    } cases[] = {{"cbr.mp3", 44100, 2}, {"vbr_mono.mp3", 22050, 1}, {"bare.mp3", 48000, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Open o = openMp3(path(c.file));
        ASSERT_TRUE(o.decoder->GetIsInit());
        EXPECT_EQ(o.decoder->GetDecoderName(), "Mp3");
        EXPECT_EQ(o.decoder->Samplerate(), static_cast<uint32_t>(c.rate));
        EXPECT_EQ(o.decoder->Channels(), c.channels);
        EXPECT_FALSE(o.decoder->AllowUpdateInfo());
        // Read before decoding and compared again afterwards, since callers allocate their buffer
        // once from this value.
        const uint32_t capacity = o.decoder->Buffsize();
        ASSERT_GT(capacity, 0u);

        codec::Decoded out = codec::decodeAll(*o.decoder);
        EXPECT_FALSE(out.overflow);
        ASSERT_GE(out.counts.size(), 2u);
        EXPECT_EQ(out.counts.back(), 0u);
        for (uint32_t n : out.counts) {
            EXPECT_LE(n, capacity / 2);
            // A call must end on a whole frame; a split one would swap left and right in whatever
            // follows.
            EXPECT_EQ(n % c.channels, 0u);
        }
        EXPECT_EQ(o.decoder->Buffsize(), capacity);
        EXPECT_EQ(o.decoder->Position(), out.pcm.size() / c.channels);

        std::vector<int16_t> ref = fixtures::FfmpegDecode(path(c.file)).samples;
        ASSERT_FALSE(ref.empty());
        // Two conforming decoders agree to within rounding; the frame count
        // may differ by the encoder delay one of them trims.
        codec::Agreement a = codec::compare(out.pcm, ref, c.channels, 2400);
        EXPECT_GT(a.correlation, 0.9999);
        EXPECT_LE(a.maxAbsDiff, 4);
        // Agreement over a short stretch would not be enough: for 3 seconds at 44100 Hz, about
        // 129900 of 132300 frames must have been compared.
        EXPECT_GT(a.framesCompared, ref.size() / c.channels - 2400);
        EXPECT_NEAR(static_cast<double>(out.pcm.size()), static_cast<double>(ref.size()), 2400.0 * c.channels);
    }
}

TEST_F(Mp3Test, ArtistComesFromTheId3v2Tag) {
    // This file was encoded without a tag, so the one put in front of it is the only tag the
    // decoder meets.
    std::vector<uint8_t> audio = fixtures::ReadFile(path("bare.mp3"));
    ASSERT_FALSE(audio.empty());
    struct Case {
        const char* name;
        std::vector<uint8_t> tag;
        const char* artist;
    } cases[] = {
        {"none", {}, "(No Author-Mp3)"},
        {"title only", id3v2({{"TIT2", "A Title"}}), "(No Author-Mp3)"},
        {"empty artist", id3v2({{"TIT2", "A Title"}, {"TPE1", ""}}), "(No Author-Mp3)"},
        {"artist", id3v2({{"TPE1", "The Band"}}), "The Band"},
        // Latin-1 in the tag arrives as UTF-8.
        {"latin1 artist", id3v2({{"TPE1", "Bj\xf6rk"}}), "Bj\xc3\xb6rk"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = c.tag;
        bytes.insert(bytes.end(), audio.begin(), audio.end());
        ASSERT_TRUE(fixtures::WriteFile(path("tagged.mp3"), bytes));
        // A stream's first bytes, looked at for the tag's size, still reach
        // the library.
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (seekable ? "" : ", unseekable"));
            Open o = openMp3(path("tagged.mp3"), seekable);
            ASSERT_TRUE(o.decoder->GetIsInit());
            metaInfo_t meta;
            // A leftover from an earlier track must be replaced even when the tag names no artist.
            meta.Artist = "stale";
            o.decoder->GetInfo(&meta);
            EXPECT_EQ(meta.Artist, c.artist);
            // The title stays empty even for the rows whose tag has a TIT2 frame.
            EXPECT_EQ(meta.Title, "");
            // The same number of values as the untagged file shows that the tag was not played as
            // audio and that no audio was lost with it. The second decoder is a temporary that
            // lives until this statement ends.
            EXPECT_EQ(codec::decodeAll(*o.decoder).pcm.size(), codec::decodeAll(*openMp3(path("bare.mp3")).decoder).pcm.size());
        }
    }
}

// Peak resident memory, in KiB, of a child process that opens the file,
// reads its artist and decodes it whole.
long peakOfPlaying(const std::string& file, bool seekable) {
    // Peak memory is a high-water mark that never falls within a process, so each measurement
    // needs a child of its own; otherwise an earlier, larger run would hide the difference.
    const auto child = fixtures::InChild<bool>([&] {
        Open o = openMp3(file, seekable);
        metaInfo_t meta;
        if (o.decoder->GetIsInit()) o.decoder->GetInfo(&meta);
        return o.decoder->GetIsInit() && !codec::decodeAll(*o.decoder).pcm.empty();
    });
    // Answers -1 when the child failed or decoded nothing, which callers must rule out before
    // comparing.
    return child.ok && child.value ? long(child.peakMb * 1024) : -1;
}

// A tag that claims 256 MiB (and holds them) costs no more memory than an
// ordinary tag, on a file and on a stream, and the audio after it plays.
TEST_F(Mp3Test, AHugeTagIsSkippedNotRead) {
    std::vector<uint8_t> audio = fixtures::ReadFile(path("bare.mp3"));
    std::vector<uint8_t> normal = id3v2({{"TPE1", "The Band"}});
    normal.insert(normal.end(), audio.begin(), audio.end());
    ASSERT_TRUE(fixtures::WriteFile(path("normal.mp3"), normal));
    // The tag's body is a hole in the file: zeros, as padding is.
    const uint32_t body = (256u << 20) - 1;  // the most a tag header can claim
    std::vector<uint8_t> header = {'I', 'D', '3', 3, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7) header.push_back(static_cast<uint8_t>((body >> shift) & 0x7f));
    FILE* f = fopen(path("huge.mp3").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(header.data(), 1, header.size(), f);
    // Seeking to body plus the 10 header bytes puts the audio exactly where the tag says it ends.
    // The gap reads as zeros without being written.
    fseek(f, static_cast<long>(body + header.size()), SEEK_SET);
    fwrite(audio.data(), 1, audio.size(), f);
    fclose(f);

    for (bool seekable : {true, false}) {
        long ordinary = peakOfPlaying(path("normal.mp3"), seekable), huge = peakOfPlaying(path("huge.mp3"), seekable);
        printf("peak resident memory (%s): ordinary tag %ld KiB, 256 MiB tag %ld KiB\n", seekable ? "file" : "stream",
               ordinary, huge);
        ASSERT_GT(ordinary, 0);
        // A failed run's -1 would otherwise pass the comparison below as very little memory.
        ASSERT_GT(huge, 0);
        // The 8 MiB allowance absorbs ordinary variation, yet is far below the 256 MiB that
        // holding the tag in memory would add.
        EXPECT_LT(huge, ordinary + 8 * 1024);
    }
}

// The info frame states the length; a seek is sample-accurate.
TEST_F(Mp3Test, SeeksToTheSample) {
    Open o = openMp3(path("cbr.mp3"));
    ASSERT_TRUE(o.decoder->GetIsInit());
    const uint32_t length = o.decoder->Length();
    EXPECT_NEAR(length, 3 * 44100, 1152);
    std::vector<int16_t> whole = codec::decodeAll(*o.decoder).pcm;

    std::vector<int16_t> buffer(o.decoder->Buffsize());
    o.decoder->Seek(44100);
    EXPECT_EQ(o.decoder->Position(), 44100u);
    uint32_t got = o.decoder->Decode(buffer.data());
    ASSERT_GT(got, 0u);
    // A sample-accurate seek lands on the same samples as decoding through.
    EXPECT_TRUE(std::equal(buffer.begin() + 4000, buffer.begin() + got, whole.begin() + 2 * 44100 + 4000));
}

TEST_F(Mp3Test, UnseekableSourceHasNoLengthAndIgnoresSeeks) {
    Open o = openMp3(path("bare.mp3"), false);
    ASSERT_TRUE(o.decoder->GetIsInit());
    // The largest 32-bit value stands for an unknown length. Every possible target is within it,
    // so a range check alone would not turn the seeks below away.
    EXPECT_EQ(o.decoder->Length(), 4294967295u);
    EXPECT_EQ(o.decoder->Position(), 0u);

    std::vector<int16_t> buffer(o.decoder->Buffsize());
    uint32_t first = o.decoder->Decode(buffer.data());
    ASSERT_GT(first, 0u);
    const uint32_t position = o.decoder->Position();
    EXPECT_EQ(position, first / 2);
    for (uint32_t target : {0u, 1000u, 4294967295u}) {
        o.decoder->Seek(target);
        EXPECT_EQ(o.decoder->Position(), position) << target;
    }
    codec::Decoded rest = codec::decodeAll(*o.decoder);
    std::vector<int16_t> ref = fixtures::FfmpegDecode(path("bare.mp3")).samples;
    // The first call's values are added because decodeAll gathers only what is left after them.
    EXPECT_NEAR(static_cast<double>(first + rest.pcm.size()), static_cast<double>(ref.size()), 2 * 2400.0);

    // The decoder goes first, so the next check shows that destroying it does not close the source
    // it was given.
    o.decoder.reset();
    EXPECT_TRUE(codec::stillOpen(*o.source));
}

TEST_F(Mp3Test, LaterFormatChangeKeepsTheStartingFormat) {
    // A stream that switches from 44.1 kHz stereo to 22.05 kHz mono midway.
    ASSERT_TRUE(codec::concatenate({path("cbr.mp3"), path("vbr_mono.mp3")}, path("mixed.mp3")));
    Open o = openMp3(path("mixed.mp3"));
    ASSERT_TRUE(o.decoder->GetIsInit());
    codec::Decoded out = codec::decodeAll(*o.decoder);
    EXPECT_FALSE(out.overflow);
    EXPECT_EQ(o.decoder->Samplerate(), 44100u);
    EXPECT_EQ(o.decoder->Channels(), 2);
    // The bound below asks for 2.9 of the first part's 3 seconds: 2 * 44100 * 29 / 10 is 255780
    // values.
    EXPECT_EQ(out.counts.back(), 0u);
    // At least the first part plays; whatever follows is delivered as stereo.
    EXPECT_GE(out.pcm.size(), 2u * 44100 * 29 / 10);
    EXPECT_EQ(out.pcm.size() % 2, 0u);
}

// A tag with no audio after it is no MP3 file, and the library says so
// without a word on standard error.
TEST_F(Mp3Test, ATagWithoutAudioIsRefused) {
    ASSERT_TRUE(fixtures::WriteFile(path("bad.mp3"), id3v2({{"TPE1", "Nobody"}})));
    testing::internal::CaptureStderr();
    Open o = openMp3(path("bad.mp3"));
    EXPECT_FALSE(o.decoder->GetIsInit());
    o.decoder.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(codec::stillOpen(*o.source));
}

}  // namespace

namespace {

// A stream as a server hands it to a listener who joins it at some byte:
// the bytes from there on, read in place, and no way back.
class JoinedStream : public FileTransport {
public:
    JoinedStream(const std::vector<uint8_t>& bytes, size_t from) : data(bytes), at(from) {}
    ~JoinedStream() override { f_close(); }
    int f_open(const char*, const char*) override { return 0; }
    void f_close() override {}
    int64_t f_read(void* ptr, int64_t size, int64_t nmemb) override {
        const size_t n = std::min(static_cast<size_t>(size * nmemb), data.size() - at);
        std::copy(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n), static_cast<uint8_t*>(ptr));
        at += n;
        return static_cast<int64_t>(n / static_cast<size_t>(size));
    }
    int f_seek(int64_t, int) override { return -1; }
    int64_t f_tell() override { return -1; }
    int64_t f_size() override { return -1; }
    bool f_eof() override { return at == data.size(); }

private:
    const std::vector<uint8_t>& data;
    size_t at;
};

}  // namespace

// Whatever byte a listener joins a stream at, bytes before its first real
// frame that merely look like a header never set the format: the decoder
// reports the stream's own rate and channel count.
TEST_F(Mp3Test, StreamsJoinedAtAnyByteOpenInTheirOwnFormat) {
    struct Case {
        const char* file;
        int rate;
        int channels;
        const char* options;
    } cases[] = {
        {"join44.mp3", 44100, 2, "-b:a 128k"},
        {"join48.mp3", 48000, 2, "-b:a 320k"},
        {"join22.mp3", 22050, 1, "-b:a 32k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string wav = std::string(c.file) + ".wav";
        // Long enough that every cut still holds several frames.
        ASSERT_TRUE(codec::makeTone(dir->file(wav), c.rate, c.channels, 10.0));
        ASSERT_TRUE(encode(wav, c.file, std::string(c.options) + " -write_xing 0 -id3v2_version 0"));
        const std::vector<uint8_t> bytes = fixtures::ReadFile(path(c.file));
        ASSERT_GT(bytes.size(), 40000u);

        std::vector<size_t> wrong;
        for (size_t cut = 0; cut <= 30000; cut += 7) {
            JoinedStream stream(bytes, cut);
            Mp3Decoder decoder(&stream);
            if (!decoder.GetIsInit() || decoder.Samplerate() != static_cast<uint32_t>(c.rate) ||
                decoder.Channels() != c.channels)
                wrong.push_back(cut);
        }
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " cuts open wrong, the first at byte " << (wrong.empty() ? 0 : wrong[0]);
    }
}

// A stream heard from its very first byte plays exactly as the same file
// does, whether it opens with a tag, with the encoder's info frame (which
// says how much of the start and end is padding) or with plain frames.
TEST_F(Mp3Test, StreamsFromTheirStartPlayAsTheFileDoes) {
    ASSERT_TRUE(encode("stereo44.wav", "info_only.mp3", "-b:a 128k -id3v2_version 0"));
    for (const char* file : {"cbr.mp3", "info_only.mp3", "bare.mp3"}) {
        SCOPED_TRACE(file);
        Open stream = openMp3(path(file), false);
        ASSERT_TRUE(stream.decoder->GetIsInit());
        const std::vector<int16_t> heard = codec::decodeAll(*stream.decoder).pcm;
        EXPECT_EQ(heard, codec::decodeAll(*openMp3(path(file)).decoder).pcm);
    }
}

// Streams that hold no audio, or whose audio starts late or breaks off,
// open or fail cleanly on a source that cannot seek, where the decoder
// looks ahead for the first frame. Bytes in which no frame is confirmed
// are handed to the library as they came, to make of them what it can.
TEST_F(Mp3Test, BadStreamsFailOrPlayCleanly) {
    std::vector<uint8_t> good = fixtures::ReadFile(path("bare.mp3"));
    ASSERT_GT(good.size(), 20000u);
    // Bytes that are full of headers and hold no frame.
    std::vector<uint8_t> headers(40000);
    for (size_t i = 0; i < headers.size(); ++i) headers[i] = i % 4 == 0 ? 0xff : static_cast<uint8_t>(0xe0 + i % 31);
    std::vector<uint8_t> lateAudio(30000, 0);
    lateAudio.insert(lateAudio.end(), good.begin(), good.end());
    std::vector<uint8_t> fewFrames(good.begin() + 5, good.begin() + 1500);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        enum { kFails, kPlays, kEither } opens;
    } cases[] = {
        {"empty", {}, Case::kFails},
        {"one byte", {0xff}, Case::kFails},
        {"headers only", headers, Case::kEither},
        {"audio after 30000 zero bytes", lateAudio, Case::kPlays},
        {"two frames", fewFrames, Case::kPlays},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fixtures::WriteFile(path("bad.mp3"), c.bytes));
        testing::internal::CaptureStderr();
        Open o = openMp3(path("bad.mp3"), false);
        if (c.opens != Case::kEither) {
            EXPECT_EQ(o.decoder->GetIsInit(), c.opens == Case::kPlays);
        }
        if (c.opens == Case::kPlays) {
            EXPECT_EQ(o.decoder->Samplerate(), 48000u);
            EXPECT_EQ(o.decoder->Channels(), 2);
        }
        if (o.decoder->GetIsInit()) {
            codec::Decoded out = codec::decodeAll(*o.decoder);
            EXPECT_FALSE(out.overflow);
            EXPECT_EQ(out.counts.back(), 0u);
        }
        o.decoder.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(codec::stillOpen(*o.source));
    }
}
