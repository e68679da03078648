/*
 * Drives MidiDecoder with one song that midi_fixture builds in memory. Suite set-up writes a patch
 * configuration and the song in three forms: MIDI type 0, MIDI type 1 and MUS. The tests open
 * these, or damaged copies written beside them, and ask GetIsInit before they rely on decoded
 * output. Decode answers a count of 16-bit values and answers 0 at the end, while Length, Position
 * and Seek count stereo frames, so the checks convert between the two by a factor of two.
 */
#include <gtest/gtest.h>

#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <3ds.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decoder_suite.hpp"
#include "layer.h"
#include "formats/midi.hpp"
#include "midi_fixture.hpp"

namespace {

// The library keeps a song's copyright text past WildMidi_Close, and the
// bytes of an empty or header-only song file that it rejects: its own small
// leaks, out of the decoder's reach. Only those spots are exempt.
#if defined(__SANITIZE_ADDRESS__)
using LibraryLeaks = __lsan::ScopedDisabler;
#else
struct LibraryLeaks {
    // A constructor written out by hand makes the type non-trivial, so compilers do not warn about
    // an unused variable where a test declares one just for its scope.
    LibraryLeaks() {}
};
#endif

class MidiTest : public codec::FixtureSuite<MidiTest> {
protected:
    static void SetUpTestSuite() {
        FixtureSuite::SetUpTestSuite();
        // An empty answer means that no configuration could be written; without one, the tests
        // that expect a decoder to open could not pass.
        config = midi_fixture::writeFreepatsConfig(dir->file("patches.cfg"));
        ASSERT_FALSE(config.empty()) << "the freepats patch set is missing";
        // The length check in the rendering test expects these 3 seconds, so the two must change
        // together.
        song = midi_fixture::scale(3.0);
        ASSERT_TRUE(fixtures::WriteFile(dir->file("type0.mid"), midi_fixture::standardMidi(song, 0)));
        ASSERT_TRUE(fixtures::WriteFile(dir->file("type1.mid"), midi_fixture::standardMidi(song, 1)));
        ASSERT_TRUE(fixtures::WriteFile(dir->file("score.mus"), midi_fixture::mus(song)));
    }
    // Static because googletest makes a new fixture object for each test, while these are filled
    // once for the suite.
    static std::string config;
    static midi_fixture::Song song;
};
std::string MidiTest::config;
midi_fixture::Song MidiTest::song;

TEST_F(MidiTest, RendersEveryKindAtTheSongsLength) {
    for (const char* file : {"type0.mid", "type1.mid", "score.mus"}) {
        SCOPED_TRACE(file);
        MidiDecoder decoder(path(file).c_str(), config.c_str());
        ASSERT_TRUE(decoder.GetIsInit());
        EXPECT_EQ(decoder.GetDecoderName(), "Midi");
        EXPECT_EQ(decoder.Samplerate(), 32000u);
        EXPECT_EQ(decoder.Channels(), 2);
        // The capacity is twice what a call delivers: buffers hold 16384 values, and a full Decode
        // fills 8192.
        EXPECT_EQ(decoder.Buffsize(), 16384u);
        EXPECT_FALSE(decoder.AllowUpdateInfo());
        // Length and position answer before GetInfo is ever called.
        EXPECT_EQ(decoder.Position(), 0u);
        // Length is in frames, so 3 seconds should give about 96000, and the tolerance of 0.1 s
        // allows 3200 either way.
        const uint32_t length = decoder.Length();
        EXPECT_NEAR(length / 32000.0, 3.0, 0.1);

        codec::Decoded out = codec::decodeAll(decoder);
        EXPECT_FALSE(out.overflow);
        // Three counts at least make the indexing from the back valid: full calls, then one that
        // may be short, then the closing 0. For 96000 frames, or 192000 values, that is 23 calls
        // of 8192, one of 3584 and the 0.
        ASSERT_GE(out.counts.size(), 3u);
        for (size_t i = 0; i + 2 < out.counts.size(); ++i)
            EXPECT_EQ(out.counts[i], 8192u) << "call " << i;
        EXPECT_GT(out.counts[out.counts.size() - 2], 0u);
        EXPECT_LE(out.counts[out.counts.size() - 2], 8192u);
        EXPECT_EQ(out.counts.back(), 0u);
        EXPECT_NEAR(static_cast<double>(out.pcm.size()), 2.0 * length, 2.0 * 4096);
        // Silence of the right length would pass every check above; this one needs audible output.
        EXPECT_GT(codec::rms(out.pcm), 100.0);
    }
}

TEST_F(MidiTest, PositionFollowsDecodingAndSeeks) {
    MidiDecoder decoder(path("type1.mid").c_str(), config.c_str());
    ASSERT_TRUE(decoder.GetIsInit());
    std::vector<int16_t> buffer(decoder.Buffsize());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(decoder.Decode(buffer.data()), 8192u);
    // Three calls of 8192 values are 24576 values, which is 12288 stereo frames.
    EXPECT_EQ(decoder.Position(), 12288u);

    const uint32_t length = decoder.Length();
    decoder.Seek(32000);
    EXPECT_EQ(decoder.Position(), 32000u);
    // A target past the end is ignored, not clamped, so the position stays at the last good seek.
    decoder.Seek(length + 1);
    EXPECT_EQ(decoder.Position(), 32000u);
    // The library takes a seek to the very end as nothing to do; the request
    // is passed on, and either way the position moves nowhere else.
    decoder.Seek(length);
    EXPECT_TRUE(decoder.Position() == length || decoder.Position() == 32000u);
    decoder.Seek(length - 1);
    EXPECT_EQ(decoder.Position(), length - 1);
    codec::Decoded rest = codec::decodeAll(decoder);
    // From length - 1 just one frame is left, a left and a right value.
    EXPECT_EQ(rest.pcm.size(), 2u);
}

TEST_F(MidiTest, CopyrightIsTheArtist) {
    struct Case {
        const char* name;
        bool has;
        const char* text;
        const char* artist;
    } cases[] = {
        {"none", false, "", "(No Author-Midi)"},
        {"copyright", true, "(c) 2024 Test Composer", "(c) 2024 Test Composer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, because the other tests render the shared song.
        midi_fixture::Song tagged = song;
        tagged.hasCopyright = c.has;
        tagged.copyright = c.text;
        for (int type : {0, 1}) {
            ASSERT_TRUE(fixtures::WriteFile(path("tagged.mid"), midi_fixture::standardMidi(tagged, type)));
            // Declared before the decoder and so destroyed after it, which keeps the exemption in
            // force from the decoder's construction through its destruction.
            LibraryLeaks exempt;
            MidiDecoder decoder(path("tagged.mid").c_str(), config.c_str());
            ASSERT_TRUE(decoder.GetIsInit());
            metaInfo_t meta;
            // Preset so that the check below shows GetInfo leaving the title alone and setting the
            // artist only.
            meta.Title = "kept";
            decoder.GetInfo(&meta);
            EXPECT_EQ(meta.Artist, c.artist) << "type " << type;
            EXPECT_EQ(meta.Title, "kept");
        }
    }
}

TEST_F(MidiTest, FailedSetUpLeavesTheLibraryReadyForTheNextTrack) {
    std::vector<uint8_t> good = midi_fixture::standardMidi(song, 0);
    ASSERT_TRUE(fixtures::WriteFile(path("empty.mid"), {}));
    ASSERT_TRUE(fixtures::WriteFile(path("garbage.mid"), std::vector<uint8_t>(2048, 0x5a)));
    // The first 14 bytes are the whole MIDI header chunk: a 4-byte name, a 4-byte length and 6
    // bytes of data. No track follows.
    ASSERT_TRUE(fixtures::WriteFile(path("header.mid"), std::vector<uint8_t>(good.begin(), good.begin() + 14)));
    ASSERT_TRUE(fixtures::WriteFile(path("broken.cfg"), {'x', 'y', 'z', '\n'}));
    struct Case {
        const char* name;
        std::string song;
        std::string config;
    } cases[] = {
        {"no patch set chosen", path("type0.mid"), ""},
        {"missing patch set", path("type0.mid"), path("missing.cfg")},
        {"missing song", path("missing.mid"), config},
        {"empty song", path("empty.mid"), config},
        {"not a song", path("garbage.mid"), config},
        {"header only", path("header.mid"), config},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block ends both the failed decoder and the leak exemption before the next
            // decoder opens, so leaks of the good run are still reported.
            LibraryLeaks exempt;
            MidiDecoder failed(c.song.c_str(), c.config.c_str());
            EXPECT_FALSE(failed.GetIsInit());
        }
        MidiDecoder next(path("type0.mid").c_str(), config.c_str());
        ASSERT_TRUE(next.GetIsInit());
        std::vector<int16_t> buffer(next.Buffsize());
        EXPECT_EQ(next.Decode(buffer.data()), 8192u);
    }
}

TEST_F(MidiTest, TwoTracksInARowRenderAlike) {
    // Each decoder starts and stops the library, so the second track starts
    // from a fresh library and renders the same song identically.
    std::vector<int16_t> first, second;
    {
        MidiDecoder decoder(path("type0.mid").c_str(), config.c_str());
        ASSERT_TRUE(decoder.GetIsInit());
        first = codec::decodeAll(decoder).pcm;
    }
    {
        MidiDecoder decoder(path("type0.mid").c_str(), config.c_str());
        ASSERT_TRUE(decoder.GetIsInit());
        second = codec::decodeAll(decoder).pcm;
    }
    // Two empty results would compare equal and prove nothing.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
}

TEST_F(MidiTest, TruncatedAndCorruptSongsNeverCrash) {
    std::vector<uint8_t> good = midi_fixture::standardMidi(song, 1);
    std::vector<uint8_t> corrupt = good;
    // Damage starts at byte 40, past the 14-byte file header and the 8-byte header of the first
    // track, so it falls on later data. The values follow from the index, so a failure repeats:
    // byte 40 becomes 1240 mod 256, which is 216.
    for (size_t i = 40; i < corrupt.size(); i += 7)
        corrupt[i] = static_cast<uint8_t>(i * 31u);
    std::vector<uint8_t> mus = midi_fixture::mus(song);
    const std::vector<std::vector<uint8_t>> cases = {
        std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
        corrupt,
        std::vector<uint8_t>(mus.begin(), mus.begin() + static_cast<long>(mus.size() / 2)),
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(fixtures::WriteFile(path("bad.mid"), cases[i]));
        MidiDecoder decoder(path("bad.mid").c_str(), config.c_str());
        // Refusing a damaged song is as good as playing it; once accepted, though, it must reach
        // an end.
        if (!decoder.GetIsInit())
            continue;
        codec::Decoded out = codec::decodeAll(decoder, 2000);
        EXPECT_FALSE(out.overflow);
        EXPECT_EQ(out.counts.back(), 0u);
    }
}

TEST_F(MidiTest, MusScoresThatRunPastTheFileAreRefused) {
    // The library reads a score until its score-end event wherever that is,
    // so these would have it read past its copy of the file.
    const std::vector<uint8_t> good = midi_fixture::mus(song);
    // The rows below drop the last byte to remove the score-end event, which works only if that
    // event is exactly the final byte.
    ASSERT_EQ(good.back(), 0x60);
    std::vector<uint8_t> noEnd(good.begin(), good.end() - 1);
    std::vector<uint8_t> startPastEnd = good;
    // Bytes 6 and 7 of a MUS header hold the score's start offset, low byte first. Setting it to
    // the file's size puts the start just after the last byte; a size of 0x1234 would be stored as
    // 0x34, 0x12.
    startPastEnd[6] = static_cast<uint8_t>(good.size() & 0xff);
    startPastEnd[7] = static_cast<uint8_t>(good.size() >> 8);
    std::vector<uint8_t> openDelay = noEnd;
    openDelay.push_back(0xd0);  // end of measure, then a delay that never ends
    // The high bit of a delay byte says that another follows, and here the file stops.
    openDelay.push_back(0xff);
    std::vector<uint8_t> noSuchEvent = noEnd;
    noSuchEvent.push_back(0x70);
    // A proper score end follows, so the unknown event is the only reason left to refuse this
    // score.
    noSuchEvent.push_back(0x60);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"no score end", noEnd},
        {"start past the end", startPastEnd},
        {"delay runs off the end", openDelay},
        {"unknown event", noSuchEvent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fixtures::WriteFile(path("bad.mus"), c.bytes));
        LibraryLeaks exempt;
        MidiDecoder decoder(path("bad.mus").c_str(), config.c_str());
        EXPECT_FALSE(decoder.GetIsInit());
    }
}

// On the console the browser hands over "sdmc:/" names, for the song and for
// the chosen patch set alike, and the library must find both.
TEST_F(MidiTest, PlaysSdCardNamesOnAConsoleThread) {
    fixtures::TempDir sd;
    // The link brings the host's patch set under the temporary card root, where the
    // configuration's /freepats is to lead.
    ASSERT_EQ(symlink("/usr/share/midi/freepats", sd.file("freepats").c_str()), 0);
    ASSERT_FALSE(midi_fixture::writeFreepatsConfig(sd.file("patches.cfg"), "/freepats").empty());
    mkdir(sd.file("music").c_str(), 0777);
    ASSERT_TRUE(fixtures::WriteFile(sd.file("music/song.mid"), midi_fixture::standardMidi(song, 0)));
    layer_fs_set_sd_root(sd.path().c_str());

    // Lives on this test's stack and is written by the thread, so it may be read only after the
    // join.
    struct Run {
        bool init = false;
        uint32_t values = 0;
    } run;
    // The entry function captures nothing, as a plain function pointer requires, and gets its
    // result slot through the argument. The last argument leaves the thread undetached, so it has
    // to be joined and then freed here.
    Thread th = threadCreate(
        [](void* arg) {
            Run* r = static_cast<Run*>(arg);
            MidiDecoder dec("sdmc:/music/song.mid", "sdmc:/patches.cfg");
            r->init = dec.GetIsInit();
            if (r->init) {
                std::vector<int16_t> buf(dec.Buffsize());
                r->values = dec.Decode(buf.data());
            }
        },
        &run, 256 * 1024, 0x30, -2, false);
    ASSERT_NE(th, nullptr);
    threadJoin(th, UINT64_MAX);
    threadFree(th);
    EXPECT_TRUE(run.init);
    EXPECT_GT(run.values, 0u);
}

}  // namespace
