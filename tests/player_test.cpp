// The playback engine on the console layer's DSP, stepped frame by frame by
// the test while the real playback thread runs. The simulated clock tells
// when that thread has done what a frame asked of it: a console sleep of
// the test returns only once every console thread waits.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <3ds.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include "app.hpp"
#include "debug.hpp"
#include "error.hpp"
#include "file.hpp"
#include "codec_support.hpp"
#include "console_support.hpp"
#include "fixtures.hpp"
#include "formats/flac.hpp"
#include "formats/midi.hpp"
#include "formats/mp3.hpp"
#include "formats/opus.hpp"
#include "formats/vorbis.hpp"
#include "formats/wav.hpp"
#include "gui/menus/PlayerMenu.hpp"
#include "layer.h"
#include "linear.h"
#include "ndsp_hooks.h"
#include "net_support.hpp"
#include "player.hpp"
#include "transport/stdiotransport.hpp"

namespace {

using fixtures::TempDir;

std::vector<OrvaError_t> drainErrors() {
    std::vector<OrvaError_t> out;
    while (Error::IsQuered()) {
        out.insert(out.begin(), Error::Get());
        Error::Remove();
    }
    return out;
}

std::string readText(const std::string& path) {
    std::vector<uint8_t> bytes = fixtures::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Tap {
    int rate = 0, channels = 0;
    std::vector<int16_t> samples;
};

Tap readTap(const std::string& path) {
    Tap tap;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return tap;
    tap.rate = info.samplerate;
    tap.channels = info.channels;
    tap.samples.resize((size_t)info.frames * info.channels);
    sf_readf_short(f, tap.samples.data(), info.frames);
    sf_close(f);
    return tap;
}

// Everything a decoder delivers when run alone.
std::vector<int16_t> decodeAll(Decoder& dec) {
    std::vector<int16_t> all, buf(dec.Buffsize());
    for (uint32_t n; (n = dec.Decode(buf.data())) > 0;) all.insert(all.end(), buf.begin(), buf.begin() + n);
    return all;
}

class EngineTest : public ::testing::Test {
protected:
    static TempDir* sd;

    static void SetUpTestSuite() {
        sd = new TempDir();
        mkdir(sd->file("3ds").c_str(), 0777);
        mkdir(sd->file("3ds/orvanta").c_str(), 0777);
        layer_fs_set_sd_root(sd->path().c_str());
        // The log lives on the SD card, as the program sees it.
        layer_thread_mark_console(true);
        debug_init(true);
        layer_thread_mark_console(false);
    }
    static void TearDownTestSuite() {
        debug_exit();
        delete sd;
    }

    void SetUp() override {
        clock = std::make_unique<console::SimulatedClock>();
        taps = std::make_unique<TempDir>();
        ndsp_hooks_set_manual(true);
        ndsp_hooks_set_outputs(nullptr, taps->path().c_str());
        ASSERT_EQ(ndspInit(), 0);
        drainErrors();
        App::pInfo = playbackInfo_t{};
        logStart = readText(logPath()).size();
    }

    void TearDown() override {
        if (th) finish();
        ndspExit();
        EXPECT_EQ(linear_bytes_in_use(), 0u);
        clock.reset();
    }

    // Returns once the playback thread waits for its next turn.
    static void settle() { layer_clock_sleep_until(layer_clock_ns() + 1); }

    static std::string logPath() { return sd->file("3ds/orvanta/recent.log"); }
    std::string logSinceStart() { return readText(logPath()).substr(logStart); }

    // A WAV on the SD card; returns its console path.
    std::string wav(const std::string& name, int channels, size_t frames, int rate = 44100) {
        fixtures::Pcm16 pcm = fixtures::Tone(rate, channels, frames, 440.0);
        EXPECT_EQ(fixtures::WriteWav(sd->file(name), pcm, SF_FORMAT_PCM_16), "");
        return "/" + name;
    }

    // `pcm` in a file on the SD card that ffmpeg encodes with `codec`, stating
    // the channel layout `layout` (a mask such as "0x3F", or a name); answers
    // the console path.
    static std::string withLayout(const std::string& name, const fixtures::Pcm16& pcm, const std::string& layout,
                                  const std::string& codec) {
        const std::string raw = sd->file(name) + ".raw";
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pcm.samples.data());
        EXPECT_TRUE(fixtures::WriteFile(raw, std::vector<uint8_t>(bytes, bytes + pcm.samples.size() * 2)));
        EXPECT_EQ(fixtures::Run("ffmpeg -v error -nostdin -y -f s16le -ar " + std::to_string(pcm.rate) + " -ac " +
                                std::to_string(pcm.channels) + " -channel_layout " + layout + " -i " +
                                fixtures::ShellQuote(raw) + " -c:a " + codec + " " +
                                fixtures::ShellQuote(sd->file(name))),
                  0)
            << name;
        remove(raw.c_str());
        return "/" + name;
    }

    // Overwrites the channel mask that ffmpeg wrote into a WAV or FLAC file
    // on the SD card with `mask`, of as many hex digits as the one it had.
    static void restateMask(const std::string& path, uint32_t mask) {
        std::vector<uint8_t> bytes = fixtures::ReadFile(sd->file(path.substr(1)));
        const std::string text(bytes.begin(), bytes.end());
        const std::string comment = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x";
        if (size_t at = text.find(comment); at != std::string::npos) {
            char digits[16];
            const size_t from = at + comment.size(), count = (size_t)snprintf(digits, sizeof digits, "%x", mask);
            ASSERT_EQ(text.find_first_not_of("0123456789abcdefABCDEF", from), from + count);
            std::copy(digits, digits + count, bytes.begin() + (long)from);
        } else {
            // The mask ends the 24 bytes of format before the extension's GUID.
            const size_t fmt = text.find("fmt ");
            ASSERT_NE(fmt, std::string::npos);
            for (int i = 0; i < 4; ++i) bytes[fmt + 8 + 20 + i] = (uint8_t)(mask >> (8 * i));
        }
        ASSERT_TRUE(fixtures::WriteFile(sd->file(path.substr(1)), bytes));
    }

    // ffmpeg's default mix of a file on the SD card to two channels.
    static std::vector<int16_t> ffmpegStereo(const std::string& path) {
        std::string raw;
        EXPECT_EQ(fixtures::Run("ffmpeg -v error -nostdin -i " + fixtures::ShellQuote(sd->file(path.substr(1))) +
                                    " -ac 2 -f s16le -acodec pcm_s16le -",
                                &raw),
                  0)
            << path;
        std::vector<int16_t> out(raw.size() / 2);
        memcpy(out.data(), raw.data(), out.size() * 2);
        return out;
    }

    void playPath(const std::string& path) {
        App::pInfo.filepath = path;
        App::pInfo.usePlaylist = 0;
        start();
    }
    void playList(const std::vector<std::string>& entries) {
        App::pInfo.playlistfile.filepath = entries;
        App::pInfo.usePlaylist = 1;
        start();
    }
    void start() {
        PlayerInterface::BeginPlayback();
        th = threadCreate(PlayerInterface::ThreadMainFunct, &App::pInfo, 32 * 1024, 0x2F, -2, false);
        ASSERT_NE(th, nullptr);
    }

    // Runs DSP frames until `done` holds or the playback thread has ended.
    bool stepUntil(const std::function<bool()>& done, int maxFrames = 400000) {
        for (int i = 0; i < maxFrames; ++i) {
            if (done()) return true;
            ndsp_hooks_step(1);
            settle();
        }
        return done();
    }
    bool playing() { return PlayerInterface::GetTotalLength() > 0 && PlayerInterface::GetCurrentPos() > 0; }

    void finish() {
        EXPECT_TRUE(stepUntil([] { return !PlayerInterface::IsPlaying(); }, 400000));
        threadJoin(th, UINT64_MAX);
        threadFree(th);
        th = nullptr;
    }

    std::vector<Tap> taps_() {
        std::vector<std::string> names;
        if (DIR* d = opendir(taps->path().c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).find(".wav") != std::string::npos) names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        std::vector<Tap> out;
        for (auto& n : names) out.push_back(readTap(taps->file(n)));
        return out;
    }

    std::unique_ptr<console::SimulatedClock> clock;
    std::unique_ptr<TempDir> taps;
    Thread th = nullptr;
    size_t logStart = 0;
};
TempDir* EngineTest::sd = nullptr;

// ---- Detection and decoder choice --------------------------------------

TEST(FileKind, DetectionTable) {
    TempDir dir;
    auto make = [&](const std::string& name, const std::string& bytes) {
        std::string path = dir.file(name);
        size_t slash = name.rfind('/');
        if (slash != std::string::npos) mkdir(dir.file(name.substr(0, slash)).c_str(), 0777);
        fixtures::WriteFile(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        return path;
    };
    std::string junk = "just some bytes..";
    struct Case {
        std::string name, bytes;
        int kind;
    } cases[] = {
        {"a.wav", "RIFF\x24\x00\x00\x00WAVEfmt ", FILE_WAV},
        {"a.any", "RIFFjunkjunkjunk", FILE_WAV},
        {"b.flac", "fLaC\0\0\0\x22", FILE_FLAC},
        {"Song.MP3", junk, FILE_MP3},
        {"x.mp3x", junk, FILE_MP3},
        {"x.mp", junk, -1},
        {"song.mp3.txt", junk, -1},
        {"song.mp3.txt2", "MThd\0\0\0\x06", FILE_MIDI},
        {"music.old/track", junk, -1},
        {"noextension", junk, -1},
        {"three.mus", "MUS", FILE_MIDI},
        {"two.mus", "MU", -1},
        {"empty.mp3", "", FILE_MP3},
        {"empty.bin", "", -1},
        {"x.hmi", "HMI-MIDISONG061595", FILE_MIDI},
        {"x.hmp", "HMIMIDIP013195", FILE_MIDI},
        {"x.xmi", std::string("FORM\0\0\0\x0eXDIRINFO", 16), FILE_MIDI},
        {"x.aiff", std::string("FORM\0\0\0\x0e""AIFFCOMM", 16), -1},
        {"x.aiff.mp3", std::string("FORM\0\0\0\x0e""AIFFCOMM", 16), FILE_MP3},
        {"bogus.ogg", "OggSjunkjunkjunkjunk", -1},
        {"bogus.mp3", "OggSjunkjunkjunkjunk", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(File::GetFileType(make(c.name, c.bytes)), c.kind) << c.name;
    }
    EXPECT_EQ(File::GetFileType("https://example.invalid/stream"), FMT_NETWORK);
    EXPECT_EQ(File::GetFileType("http://127.0.0.1:1/x.mp3"), FMT_NETWORK);
    EXPECT_EQ(File::GetFileType("HTTPS://example.invalid/stream"), 0);
    EXPECT_EQ(File::GetFileType(dir.file("missing.wav")), 0);
}

TEST(FileKind, OggProbesTellVorbisFromOpus) {
    TempDir dir;
    fixtures::Pcm16 pcm = fixtures::Tone(48000, 2, 48000);
    ASSERT_EQ(fixtures::WriteWav(dir.file("t.wav"), pcm, SF_FORMAT_PCM_16), "");
    std::string in = fixtures::ShellQuote(dir.file("t.wav"));
    ASSERT_EQ(fixtures::Run("ffmpeg -v error -y -i " + in + " -c:a libvorbis " + fixtures::ShellQuote(dir.file("v.ogg"))), 0);
    ASSERT_EQ(fixtures::Run("ffmpeg -v error -y -i " + in + " -c:a libopus " + fixtures::ShellQuote(dir.file("o.ogg"))), 0);
    EXPECT_EQ(File::GetFileType(dir.file("v.ogg")), FILE_VORBIS);
    EXPECT_EQ(File::GetFileType(dir.file("o.ogg")), FILE_OPUS);
}

TEST(DecoderChoice, TransportsByKind) {
    for (int kind : {-1, 0, (int)FILE_WAV, (int)FILE_MIDI}) {
        auto t = Player::GetTransport(kind);
        ASSERT_TRUE(t) << kind;
        EXPECT_NE(dynamic_cast<StdioTransport*>(t.get()), nullptr) << kind;
    }
    EXPECT_TRUE(Player::GetTransport(FMT_NETWORK));
    EXPECT_FALSE(Player::GetTransport(8));
}

TEST(DecoderChoice, FailedSetUpQueuesError1002) {
    TempDir dir;
    drainErrors();
    std::string riff = dir.file("notwave.wav");
    fixtures::WriteFile(riff, {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'A', 'V', 'I', ' '});
    playbackInfo_t info;
    info.filepath = riff;
    StdioTransport t;
    ASSERT_EQ(t.f_open(riff.c_str(), "rb"), 0);
    EXPECT_FALSE(Player::GetFormat(&info, FILE_WAV, &t));
    // A MIDI file without a chosen patch set cannot start either.
    std::string mid = dir.file("a.mid");
    fixtures::WriteFile(mid, {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96});
    info.filepath = mid;
    EXPECT_FALSE(Player::GetFormat(&info, FILE_MIDI, &t));
    EXPECT_FALSE(Player::GetFormat(&info, 0, &t));
    std::vector<OrvaError_t> errs = drainErrors();
    ASSERT_EQ(errs.size(), 3u);
    for (auto& e : errs) {
        EXPECT_EQ(e.err_code, 1002);
        EXPECT_EQ(e.extra_info, "");
    }
}

// ---- The playback thread -----------------------------------------------

// The first track of the run, stopped while its thread sets it up: the
// wake-up event already exists for the stop to signal (the thread sanitizer
// watches this window).
TEST_F(EngineTest, StopAtTheFirstSetUpIsKept) {
    playPath(wav("first.wav", 2, 20000));
    PlayerInterface::ExitPlayback();
    threadJoin(th, UINT64_MAX);
    threadFree(th);
    th = nullptr;
    EXPECT_FALSE(PlayerInterface::IsPlaying());
}

// A playback thread that cannot be made leaves nothing reported as playing:
// the screen's own thread runs at the most urgent priority, so the one step
// more urgent it asks for the playback thread does not exist.
TEST_F(EngineTest, NoPlaybackThreadMeansNothingPlays) {
    static const std::string path = wav("unmade.wav", 2, 20000);
    static bool playing;
    playing = true;
    Thread screen = threadCreate(
        [](void*) {
            changeFile(path, &App::pInfo);
            playing = PlayerInterface::IsPlaying();
        },
        nullptr, 32 * 1024, 0x18, -2, false);
    ASSERT_NE(screen, nullptr);
    threadJoin(screen, UINT64_MAX);
    threadFree(screen);
    EXPECT_FALSE(playing);
}

TEST_F(EngineTest, PlaylistSkipsUnrecognisedEntry) {
    std::string a = wav("one.wav", 2, 20000), c = wav("three.wav", 2, 20000);
    fixtures::WriteFile(sd->file("two.xyz"), {'n', 'o', 'p', 'e', '!', '!'});
    playList({a, "/two.xyz", c});
    finish();
    std::vector<OrvaError_t> errs = drainErrors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].err_code, 1003);
    EXPECT_EQ(errs[0].extra_info, "");
    EXPECT_EQ(taps_().size(), 2u);
    EXPECT_EQ(countOf(logSinceStart(), "Playback complete.\n"), 2u);
    EXPECT_EQ(App::pInfo.usePlaylist, 0);
    EXPECT_EQ(App::pInfo.filename, "three.wav");
}

TEST_F(EngineTest, EmptyPlaylistPlaysNothing) {
    playList({});
    finish();
    EXPECT_FALSE(Error::IsQuered());
    EXPECT_FALSE(PlayerInterface::IsPlaying());
    EXPECT_TRUE(PlayerInterface::IsPaused());
    EXPECT_EQ(App::pInfo.usePlaylist, 0);
    EXPECT_EQ(countOf(logSinceStart(), "Playback complete.\n"), 0u);
}

TEST_F(EngineTest, StopDuringFirstEntryEndsThePlaylist) {
    std::string a = wav("s1.wav", 2, 200000), b = wav("s2.wav", 2, 20000);
    playList({a, b, b});
    ASSERT_TRUE(stepUntil([&] { return playing(); }));
    PlayerInterface::ExitPlayback();
    EXPECT_FALSE(PlayerInterface::IsPlaying());
    EXPECT_TRUE(PlayerInterface::IsPaused());
    EXPECT_EQ(PlayerInterface::GetTotalLength(), 0u);
    finish();
    EXPECT_EQ(taps_().size(), 1u);
    EXPECT_EQ(App::pInfo.filename, "s1.wav");
}

TEST_F(EngineTest, SkipOnLastEntryEndsTheThread) {
    playPath(wav("long.wav", 2, 400000));
    ASSERT_TRUE(stepUntil([&] { return playing(); }));
    PlayerInterface::SkipPlayback();
    threadJoin(th, UINT64_MAX);
    threadFree(th);
    th = nullptr;
    EXPECT_FALSE(PlayerInterface::IsPlaying());
    EXPECT_TRUE(App::pInfo.fileMeta.Artist.empty());
}

TEST_F(EngineTest, PauseThenSkipStartsNextTrackUnpaused) {
    std::string a = wav("p1.wav", 2, 400000), b = wav("p2.wav", 2, 400000);
    playList({a, b});
    ASSERT_TRUE(stepUntil([&] { return playing(); }));
    EXPECT_TRUE(PlayerInterface::TogglePlayback());
    EXPECT_TRUE(PlayerInterface::IsPaused());
    // Paused, the thread decodes nothing once its finished buffers are refilled.
    for (int i = 0; i < 20; ++i) ndsp_hooks_step(1);
    settle();
    uint32_t pos = PlayerInterface::GetCurrentPos();
    for (int i = 0; i < 50; ++i) ndsp_hooks_step(1);
    settle();
    EXPECT_EQ(PlayerInterface::GetCurrentPos(), pos);

    PlayerInterface::SkipPlayback();
    ASSERT_TRUE(stepUntil([&] {
        auto lock = PlayerInterface::LockInfo();
        return App::pInfo.filename == "p2.wav" && PlayerInterface::GetCurrentPos() > 0;
    }));
    EXPECT_FALSE(PlayerInterface::IsPaused());
    PlayerInterface::ExitPlayback();
}

TEST_F(EngineTest, ToggleWhileStoppedPausesChannelUntilNextTrack) {
    EXPECT_TRUE(PlayerInterface::TogglePlayback());
    EXPECT_TRUE(PlayerInterface::IsPaused());
    EXPECT_FALSE(PlayerInterface::IsPlaying());
    EXPECT_NE(logSinceStart().find("Playback paused.\n"), std::string::npos);
    playPath(wav("t.wav", 2, 200000));
    ASSERT_TRUE(stepUntil([&] { return playing(); }));
    EXPECT_FALSE(PlayerInterface::IsPaused());
    PlayerInterface::ExitPlayback();
}

TEST_F(EngineTest, EmptyTrackPlaysNothingAndClearsMetadata) {
    App::pInfo.fileMeta.Title = "stale";
    playPath(wav("empty.wav", 2, 0));
    finish();
    EXPECT_EQ(countOf(logSinceStart(), "Playback complete.\n"), 1u);
    EXPECT_TRUE(App::pInfo.fileMeta.Title.empty());
    EXPECT_TRUE(App::pInfo.fileMeta.Artist.empty());
    std::vector<Tap> t = taps_();
    EXPECT_TRUE(t.empty() || t[0].samples.empty());
}

// When the decoder runs dry, what is still queued plays out: the tap holds
// the decoder's whole output, also of a track shorter than one buffer.
// Each stepped frame waits for the playback thread on the simulated clock,
// so it always refills a finished buffer before the other one runs out.
TEST_F(EngineTest, TheEndOfEveryTrackIsHeard) {
    const struct {
        const char* name;
        int rate, channels;
        size_t frames;
        int subformat;
    } cases[] = {
        {"alaw.wav", 8000, 1, 24000, SF_FORMAT_ALAW},
        {"ulaw.wav", 8000, 1, 24000, SF_FORMAT_ULAW},
        {"stereo.wav", 44100, 2, 60000, SF_FORMAT_PCM_16},
        {"short.wav", 44100, 2, 1000, SF_FORMAT_PCM_16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(fixtures::WriteWav(sd->file(c.name), fixtures::Tone(c.rate, c.channels, c.frames), c.subformat), "");
        WavDecoder alone(sd->file(c.name).c_str());
        std::vector<int16_t> expected = decodeAll(alone);
        ASSERT_EQ(expected.size(), c.frames * c.channels);
        size_t before = taps_().size();
        uint64_t underruns = ndsp_hooks_underruns();
        playPath(std::string("/") + c.name);
        // Up to the moment the decoder runs dry the channel never starves;
        // after it, the channel running out is the end of the track.
        EXPECT_TRUE(stepUntil([&] { return PlayerInterface::GetCurrentPos() == c.frames || !PlayerInterface::IsPlaying(); },
                              400000));
        EXPECT_EQ(ndsp_hooks_underruns(), underruns);
        finish();
        std::vector<Tap> t = taps_();
        ASSERT_EQ(t.size(), before + 1);
        EXPECT_EQ(t.back().samples, expected);
    }
}

// Stop and skip still end a track at once while its end plays out: the
// thread ends without another DSP frame.
TEST_F(EngineTest, StopAndSkipDuringThePlayOutEndAtOnce) {
    std::string path = wav("playout.wav", 2, 40000);
    for (void (*request)() : {PlayerInterface::ExitPlayback, PlayerInterface::SkipPlayback}) {
        playPath(path);
        ASSERT_TRUE(stepUntil([&] { return PlayerInterface::GetCurrentPos() == 40000u; }));
        request();
        threadJoin(th, UINT64_MAX);
        threadFree(th);
        th = nullptr;
        EXPECT_FALSE(PlayerInterface::IsPlaying());
    }
}

TEST_F(EngineTest, StopDuringSetUpStillMakesAndDestroysDecoder) {
    App::pInfo.filepath = wav("setup.wav", 2, 20000);
    PlayerInterface::BeginPlayback();
    PlayerInterface::ExitPlayback();
    th = threadCreate(PlayerInterface::ThreadMainFunct, &App::pInfo, 32 * 1024, 0x2F, -2, false);
    ASSERT_NE(th, nullptr);
    threadJoin(th, UINT64_MAX);
    threadFree(th);
    th = nullptr;
    std::string log = logSinceStart();
    EXPECT_NE(log.find("Attempting to load the Wav decoder.\n"), std::string::npos);
    EXPECT_EQ(countOf(log, "Playback complete.\n"), 1u);
    std::vector<Tap> t = taps_();
    EXPECT_TRUE(t.empty() || t[0].samples.empty());
}

TEST_F(EngineTest, MissingFileQueuesOpenError) {
    playList({"/nowhere.wav", "/nothing.flac"});
    finish();
    std::vector<OrvaError_t> errs = drainErrors();
    ASSERT_EQ(errs.size(), 2u);
    for (auto& e : errs) {
        EXPECT_EQ(e.err_code, 1002);
        EXPECT_EQ(e.extra_info, "Failed to open transport.");
    }
    std::string log = logSinceStart();
    EXPECT_EQ(countOf(log, "Failed to open transport.\n"), 2u);
    EXPECT_EQ(countOf(log, "Decoder could not be initalized.\n"), 2u);
}

TEST_F(EngineTest, SeekTables) {
    playPath(wav("seek.wav", 1, 1000000));
    ASSERT_TRUE(stepUntil([&] { return playing(); }));
    EXPECT_EQ(PlayerInterface::GetTotalLength(), 1000000u);
    EXPECT_EQ(PlayerInterface::GetDecoderName(), "Wave");
    // Paused and settled, the position moves only by seeking.
    PlayerInterface::TogglePlayback();
    for (int i = 0; i < 10; ++i) ndsp_hooks_step(1);
    settle();

    PlayerInterface::SeekSectionPercent(50);
    EXPECT_EQ(PlayerInterface::GetCurrentPos(), 500000u);
    PlayerInterface::SeekSectionPercent(0);
    EXPECT_EQ(PlayerInterface::GetCurrentPos(), 0u);
    PlayerInterface::SeekSection(44099);
    EXPECT_EQ(PlayerInterface::GetCurrentTime(), 0u);
    PlayerInterface::SeekSection(44100);
    EXPECT_EQ(PlayerInterface::GetCurrentTime(), 1u);
    PlayerInterface::SeekSectionTime(-20);
    EXPECT_EQ(PlayerInterface::GetCurrentPos(), 0u);
    PlayerInterface::SeekSectionTime(10);
    EXPECT_EQ(PlayerInterface::GetCurrentPos(), 441000u);
    PlayerInterface::SeekSectionTime(1000);  // past the end: ignored
    EXPECT_EQ(PlayerInterface::GetCurrentPos(), 441000u);
    PlayerInterface::SeekSection(1000000);  // the length itself is accepted
    EXPECT_EQ(PlayerInterface::GetCurrentPos(), 1000000u);
    PlayerInterface::SeekSection(1000);
    EXPECT_TRUE(PlayerInterface::IsPaused());  // seeking keeps the pause

    PlayerInterface::TogglePlayback();
    PlayerInterface::SeekSection(2000);
    EXPECT_FALSE(PlayerInterface::IsPaused());  // and keeps playing
    PlayerInterface::ExitPlayback();
    finish();

    // Between tracks every seek does nothing.
    PlayerInterface::SeekSectionTime(5);
    PlayerInterface::SeekSectionPercent(50);
    PlayerInterface::SeekSection(10);
    EXPECT_EQ(PlayerInterface::GetCurrentPos(), 0u);
    EXPECT_EQ(PlayerInterface::GetCurrentTime(), 0u);
    EXPECT_EQ(PlayerInterface::GetDecoderName(), "");
}

TEST_F(EngineTest, MonoFilesPlayAsMonoWithLinearInterpolation) {
    playPath(wav("mono.wav", 1, 200000, 22050));
    ASSERT_TRUE(stepUntil([&] { return playing(); }));
    NdspChannelInfo ch;
    ASSERT_TRUE(ndsp_hooks_channel(0, &ch));
    EXPECT_EQ(ch.format, NDSP_FORMAT_MONO_PCM16);
    EXPECT_EQ(ch.interp, NDSP_INTERP_LINEAR);
    EXPECT_FLOAT_EQ(ch.rate, 22050.0f);
    PlayerInterface::ExitPlayback();
    finish();
    for (const Tap& t : taps_()) EXPECT_EQ(t.channels, 1);
}

// The decoder's buffers of 16384 values cut a frame of 3, 5 or 6 channels
// in two. A seek while a frame is cut starts the mix again on a frame
// boundary, so everything after the seek keeps its speakers to the end of
// the track; a seek beyond the end moves nothing and keeps the cut frame.
TEST_F(EngineTest, MultichannelMixStaysAlignedAcrossASeek) {
    const uint32_t kFrames = 44100 * 5 / 2, kBeyond = kFrames + 1;
    struct Case {
        int channels;
        const char* layout;
        uint32_t decodes;  // buffers decoded before the seek; each case leaves a cut frame
        uint32_t target;
    };
    const Case cases[] = {{3, "0x7", 2, 88200},   {3, "0x7", 4, 44100},   {5, "0x37", 2, 88200},
                          {5, "0x37", 4, 30001},  {6, "0x3F", 2, 88200},  {6, "0x3F", 4, 44100},
                          {6, "0x3F", 2, kBeyond}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, seek to " + std::to_string(c.target) + " after " +
                     std::to_string(c.decodes) + " buffers");
        const std::string name = "seek" + std::to_string(c.channels) + ".wav";
        const std::string path =
            withLayout(name, fixtures::Chord16(44100, c.channels, kFrames, {300.0, 700.0}), c.layout, "pcm_s16le");
        const std::vector<int16_t> reference = ffmpegStereo(path);
        ASSERT_EQ(reference.size(), kFrames * 2u);

        size_t before = taps_().size();
        playPath(path);
        const uint32_t cut = c.decodes * 16384 / c.channels;
        ASSERT_NE(c.decodes * 16384 % c.channels, 0u);
        ASSERT_TRUE(stepUntil([&] { return PlayerInterface::GetCurrentPos() >= cut; }));
        ASSERT_EQ(PlayerInterface::GetCurrentPos(), cut);
        PlayerInterface::TogglePlayback();
        settle();
        PlayerInterface::SeekSection(c.target);
        PlayerInterface::TogglePlayback();
        finish();

        std::vector<Tap> t = taps_();
        ASSERT_EQ(t.size(), before + 1);
        const std::vector<int16_t>& tap = t.back().samples;
        if (c.target > kFrames) {
            ASSERT_EQ(tap.size(), reference.size());
            EXPECT_LE(fixtures::MaxAbsDiff(tap, reference), 1);
            continue;
        }
        const size_t after = (kFrames - c.target) * 2u;
        ASSERT_GE(tap.size(), after);
        EXPECT_LE(fixtures::MaxAbsDiff(std::vector<int16_t>(tap.end() - after, tap.end()),
                                       std::vector<int16_t>(reference.end() - after, reference.end())),
                  1);
    }
}

// Files of more than two channels reach the DSP as stereo, at their rate and
// length, mixed as ffmpeg mixes them to two channels by default (rounding
// apart): by the speakers that the file names in its channel mask, else by
// the speakers its channel count stands for.
TEST_F(EngineTest, MultichannelFilesPlayAsTheirStereoDownmix) {
    enum Writer { OurFlac, OurWav, Ffmpeg };
    struct Case {
        const char* file;
        int channels;
        Writer writer;
        const char* codec;   // ffmpeg's
        const char* layout;  // stated by ffmpeg
        // Non-zero: the mask that the file states instead, naming fewer
        // speakers than the file has channels.
        uint32_t restated;
        // The layout that the count stands for, where the file states none
        // that fits: ffmpeg mixes such a file by a guess of its own, so the
        // reference comes from a copy that names this layout.
        const char* byCount;
        // Lossy: ffmpeg's floating-point decoder may leave out a short block
        // at either end, and agrees with ours within rounding.
        bool lossy;
    };
    const Case cases[] = {
        // By count.
        {"count3.flac", 3, OurFlac, nullptr, nullptr, 0, "0x7", false},
        {"count6.flac", 6, OurFlac, nullptr, nullptr, 0, "0x3F", false},
        {"count8.flac", 8, OurFlac, nullptr, nullptr, 0, "0x63F", false},
        {"nomask3.wav", 3, OurWav, nullptr, nullptr, 0, "0x7", false},
        {"nomask6.wav", 6, OurWav, nullptr, nullptr, 0, "0x3F", false},
        {"shortmask.wav", 3, Ffmpeg, "pcm_s16le", "0x0B", 0x3, "0x7", false},
        {"shortmask.flac", 3, Ffmpeg, "flac", "0x0B", 0x3, "0x7", false},
        // By mask.
        {"3.0.wav", 3, Ffmpeg, "pcm_s16le", "0x7", 0, nullptr, false},
        {"5.1.wav", 6, Ffmpeg, "pcm_s16le", "0x3F", 0, nullptr, false},
        {"7.1.wav", 8, Ffmpeg, "pcm_s16le", "0x63F", 0, nullptr, false},
        {"2.1.wav", 3, Ffmpeg, "pcm_s16le", "0x0B", 0, nullptr, false},
        {"4.0.wav", 4, Ffmpeg, "pcm_s16le", "0x107", 0, nullptr, false},
        {"3.0-back.wav", 3, Ffmpeg, "pcm_s16le", "0x103", 0, nullptr, false},
        {"2.1.flac", 3, Ffmpeg, "flac", "0x0B", 0, nullptr, false},
        // Ogg order, by count.
        {"3.0.ogg", 3, Ffmpeg, "libvorbis", "0x7", 0, nullptr, true},
        {"5.1.ogg", 6, Ffmpeg, "libvorbis", "0x3F", 0, nullptr, true},
        {"7.1.ogg", 8, Ffmpeg, "libvorbis", "0x63F", 0, nullptr, true},
    };
    const size_t kFrames = 30000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fixtures::Pcm16 pcm = fixtures::Chord16(48000, c.channels, kFrames, {300.0, 700.0});
        const std::string path = "/" + std::string(c.file);
        if (c.writer == Ffmpeg) withLayout(c.file, pcm, c.layout, c.codec);
        if (c.writer == OurFlac) {
            const fixtures::Pcm32 wide = fixtures::Chord(16, 48000, c.channels, kFrames, {300.0, 700.0});
            ASSERT_EQ(fixtures::WriteFlac(sd->file(c.file), wide, 16), "");
        }
        if (c.writer == OurWav) {
            ASSERT_EQ(fixtures::WriteWav(sd->file(c.file), pcm, SF_FORMAT_PCM_16), "");
        }
        if (c.restated) restateMask(path, c.restated);
        const std::vector<int16_t> reference =
            ffmpegStereo(c.byCount ? withLayout(std::string("named-") + c.file + ".wav", pcm, c.byCount, "pcm_s16le")
                                   : path);
        if (!c.lossy) {
            ASSERT_EQ(reference.size(), kFrames * 2);
        }

        size_t before = taps_().size();
        playPath(path);
        ASSERT_TRUE(stepUntil([&] { return playing(); }));
        NdspChannelInfo ch;
        ASSERT_TRUE(ndsp_hooks_channel(0, &ch));
        EXPECT_EQ(ch.format, NDSP_FORMAT_STEREO_PCM16);
        EXPECT_EQ(ch.interp, NDSP_INTERP_POLYPHASE);
        finish();
        std::vector<Tap> t = taps_();
        ASSERT_EQ(t.size(), before + 1);
        EXPECT_EQ(t.back().rate, 48000);
        EXPECT_EQ(t.back().channels, 2);
        const std::vector<int16_t>& tap = t.back().samples;
        if (c.lossy) {
            EXPECT_EQ(tap.size(), kFrames * 2);
            const codec::Agreement a = codec::compare(tap, reference, 2, 1024);
            EXPECT_GT(a.framesCompared + 1024, kFrames);
            EXPECT_LE(a.maxAbsDiff, 2);
        } else {
            ASSERT_EQ(tap.size(), reference.size());
            EXPECT_LE(fixtures::MaxAbsDiff(tap, reference), 1);
        }
    }
}

// An MP3 without a length header whose bitrate grows after a quiet start:
// the library's length estimate shrinks as it decodes, and the screens see
// the revised length.
TEST_F(EngineTest, TheLengthFollowsTheDecoder) {
    fixtures::Pcm16 pcm = fixtures::Chord16(44100, 2, 44100 * 20, {440.0, 660.0, 990.0});
    std::fill(pcm.samples.begin(), pcm.samples.begin() + 44100 * 2 * 5, 0);
    std::string src = sd->file("vbr-src.wav");
    ASSERT_EQ(fixtures::WriteWav(src, pcm, SF_FORMAT_PCM_16), "");
    ASSERT_EQ(fixtures::Run("ffmpeg -v error -y -i " + fixtures::ShellQuote(src) + " -c:a libmp3lame -q:a 2 -write_xing 0 " +
                            fixtures::ShellQuote(sd->file("vbr.mp3"))),
              0);
    StdioTransport source;
    ASSERT_EQ(source.f_open(sd->file("vbr.mp3").c_str(), "rb"), 0);
    Mp3Decoder alone(&source);
    ASSERT_TRUE(alone.GetIsInit());
    uint32_t first = alone.Length();
    decodeAll(alone);
    uint32_t last = alone.Length();
    ASSERT_NE(first, last);

    playPath("/vbr.mp3");
    ASSERT_TRUE(stepUntil([&] { return playing(); }));
    EXPECT_EQ(PlayerInterface::GetTotalLength(), first);
    ASSERT_TRUE(stepUntil([&] { return PlayerInterface::GetCurrentPos() == last; }));
    EXPECT_EQ(PlayerInterface::GetTotalLength(), last);
    PlayerInterface::ExitPlayback();
    finish();
}

// ---- What reaches the DSP ----------------------------------------------

struct FormatCase {
    const char* name;
    const char* file;
    const char* ffmpegCodec;  // encoded from a WAV by ffmpeg; null: made otherwise
};

class TapTest : public EngineTest, public ::testing::WithParamInterface<FormatCase> {};

// The channel-0 tap holds exactly what the decoder delivers when run alone,
// frame for frame, to its end.
TEST_P(TapTest, HoldsTheDecoderOutput) {
    const FormatCase& fc = GetParam();
    std::string host = sd->file(fc.file);
    fixtures::Pcm16 pcm = fixtures::Chord16(44100, 2, 88200, {440.0, 660.0});
    if (std::string(fc.name) == "flac") {
        fixtures::Pcm32 wide = fixtures::Chord(16, 44100, 2, 88200, {440.0, 660.0});
        ASSERT_EQ(fixtures::WriteFlac(host, wide, 16), "");
    } else if (fc.ffmpegCodec) {
        std::string src = sd->file(std::string(fc.file) + ".src.wav");
        ASSERT_EQ(fixtures::WriteWav(src, pcm, SF_FORMAT_PCM_16), "");
        ASSERT_EQ(fixtures::Run("ffmpeg -v error -y -i " + fixtures::ShellQuote(src) + " -c:a " + fc.ffmpegCodec + " " +
                                fixtures::ShellQuote(host)),
                  0);
    } else {
        ASSERT_EQ(fixtures::WriteWav(host, pcm, SF_FORMAT_PCM_16), "");
    }

    std::unique_ptr<Decoder> alone;
    StdioTransport source;
    std::string name = fc.name;
    if (name == "wav") alone = std::make_unique<WavDecoder>(host.c_str());
    if (name == "flac") alone = std::make_unique<FlacDecoder>(host.c_str());
    if (name == "vorbis") alone = std::make_unique<VorbisDecoder>(host.c_str());
    if (name == "mp3" || name == "opus") {
        ASSERT_EQ(source.f_open(host.c_str(), "rb"), 0);
        if (name == "mp3") alone = std::make_unique<Mp3Decoder>(&source);
        else alone = std::make_unique<OpusDecoder>(&source);
    }
    ASSERT_TRUE(alone && alone->GetIsInit());
    std::vector<int16_t> expected = decodeAll(*alone);
    int channels = alone->Channels();
    uint32_t rate = alone->Samplerate();
    alone.reset();
    ASSERT_FALSE(expected.empty());

    playPath(std::string("/") + fc.file);
    finish();
    std::vector<Tap> t = taps_();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].rate, (int)rate);
    EXPECT_EQ(t[0].channels, channels == 2 ? 2 : 1);
    EXPECT_EQ(t[0].samples, expected);
    EXPECT_FALSE(Error::IsQuered());
}

INSTANTIATE_TEST_SUITE_P(Formats, TapTest,
                         ::testing::Values(FormatCase{"wav", "tone.wav", nullptr}, FormatCase{"flac", "tone.flac", nullptr},
                                           FormatCase{"mp3", "tone.mp3", "libmp3lame"},
                                           FormatCase{"vorbis", "tone.ogg", "libvorbis"},
                                           FormatCase{"opus", "tone.opus", "libopus"}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// ---- Streams -------------------------------------------------------------

class StreamTest : public EngineTest {
protected:
    // An MP3 and an Opus stream made from the same chord, as radio streams
    // are: no length header.
    static void SetUpTestSuite() {
        EngineTest::SetUpTestSuite();
        fixtures::Pcm16 pcm = fixtures::Chord16(48000, 2, 96000, {440.0, 550.0});
        std::string src = sd->file("stream-src.wav");
        ASSERT_EQ(fixtures::WriteWav(src, pcm, SF_FORMAT_PCM_16), "");
        ASSERT_EQ(fixtures::Run("ffmpeg -v error -y -i " + fixtures::ShellQuote(src) +
                                " -c:a libmp3lame -write_xing 0 -id3v2_version 0 " + fixtures::ShellQuote(sd->file("radio.mp3"))),
                  0);
        ASSERT_EQ(fixtures::Run("ffmpeg -v error -y -i " + fixtures::ShellQuote(src) + " -c:a libopus " +
                                fixtures::ShellQuote(sd->file("radio.opus"))),
                  0);
        server = new net::Server({{"radio.mp3", sd->file("radio.mp3")}, {"radio.opus", sd->file("radio.opus")}});
        ASSERT_EQ(server->error(), "");
        ASSERT_EQ(httpcInit(0), 0);
    }
    static void TearDownTestSuite() {
        httpcExit();
        delete server;
        EngineTest::TearDownTestSuite();
    }
    static net::Server* server;

    // Stops a stream blocked on the network and answers how long the stop
    // and the join took, in milliseconds of console time (which flows at
    // host speed while the playback thread waits on the server).
    double stopBlockedStream(const std::string& path) {
        playPath(server->url(path));
        settle();  // the playback thread is in its network wait
        EXPECT_TRUE(PlayerInterface::IsPlaying());
        const uint64_t t0 = layer_clock_ns();
        PlayerInterface::ExitPlayback();
        threadJoin(th, UINT64_MAX);
        threadFree(th);
        th = nullptr;
        return double(layer_clock_ns() - t0) / 1e6;
    }
};
net::Server* StreamTest::server = nullptr;

// A stop never waits on a stalled server: not for the status (whose wait
// would last 20 seconds) and not for body bytes that never come. Nothing is
// reported to the user for a stream the user stopped.
TEST_F(StreamTest, StopEndsNetworkWaitsAtOnce) {
    for (const char* path : {"/stall-status", "/stall-body?after=64"}) {
        EXPECT_LT(stopBlockedStream(path), 5000.0) << path;
        EXPECT_FALSE(Error::IsQuered()) << path;
    }
}

// The controls on a station whose server stalls in the middle of a decode
// (X+RIGHT, a seek-bar touch, pause and resume, the per-frame reads) never
// wait for that decode: they all return while the server still holds the
// connection, and the stop (X+A) that follows ends the track.
TEST_F(StreamTest, ControlsNeverWaitOnAStalledStation) {
    auto held = [&] {
        std::string out;
        fixtures::Run("curl -s --max-time 5 " + fixtures::ShellQuote(server->url("/held")), &out);
        return out;
    };
    playPath(server->url("/file/radio.mp3?type=audio/mpeg&stall=3000"));
    // Asking the server first gives the stream host time to arrive: the
    // stepped frames themselves take none.
    ASSERT_TRUE(stepUntil([&] { return held() == "1" && PlayerInterface::GetDecoderName() == "Mp3"; }, 500));
    PlayerInterface::SeekSectionTime((int)PlayerInterface::GetCurrentTime() + 15);
    PlayerInterface::SeekSectionPercent(90);
    PlayerInterface::TogglePlayback();
    PlayerInterface::TogglePlayback();
    EXPECT_EQ(PlayerInterface::GetCurrentPos(), 0u);
    EXPECT_EQ(held(), "1");
    PlayerInterface::ExitPlayback();
    threadJoin(th, UINT64_MAX);
    threadFree(th);
    th = nullptr;
    EXPECT_FALSE(PlayerInterface::IsPlaying());
    EXPECT_FALSE(Error::IsQuered());
}

// What reaches the DSP from a stream is what the decoder gives for the same
// bytes read from a file that cannot seek.
TEST_F(StreamTest, TapHoldsTheStreamDecoderOutput) {
    struct {
        const char* file;
        const char* type;
    } cases[] = {{"radio.mp3", "audio/mpeg"}, {"radio.opus", "audio/ogg"}};
    for (auto& c : cases) {
        codec::UnseekableSource source;
        ASSERT_EQ(source.f_open(sd->file(c.file).c_str(), "rb"), 0);
        std::unique_ptr<Decoder> alone;
        if (std::string(c.type) == "audio/mpeg") alone = std::make_unique<Mp3Decoder>(&source);
        else alone = std::make_unique<OpusDecoder>(&source);
        ASSERT_TRUE(alone->GetIsInit()) << c.file;
        std::vector<int16_t> expected = decodeAll(*alone);
        alone.reset();

        size_t before = taps_().size();
        playPath(server->url(std::string("/file/") + c.file + "?type=" + c.type + "&chunk=3000"));
        finish();
        std::vector<Tap> t = taps_();
        ASSERT_EQ(t.size(), before + 1) << c.file;
        const Tap& tap = t.back();
        EXPECT_EQ(tap.channels, 2) << c.file;
        EXPECT_EQ(tap.samples, expected) << c.file;
        EXPECT_FALSE(Error::IsQuered()) << c.file;
    }
}

}  // namespace
