// Playing as users do, through the real executable: every format of the
// demo card with its now-playing view, playlists with broken entries,
// station files on loopback streams, and the controls tab and X keys, each
// checked on the channel-0 taps against ffmpeg, the log and the screenshots.
#include <gtest/gtest.h>
#include <mpg123.h>
#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "codec_support.hpp"
#include "e2e_support.hpp"
#include "net_support.hpp"

using namespace e2e;

namespace {

struct Tap {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> pcm;
    double seconds() const { return rate > 0 && channels > 0 ? double(pcm.size()) / channels / rate : 0; }
};

Tap ReadTap(const std::string& path) {
    Tap t;
    SF_INFO info = {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return t;
    t.rate = info.samplerate;
    t.channels = info.channels;
    t.pcm.resize(size_t(info.frames) * info.channels);
    t.pcm.resize(size_t(sf_read_short(f, t.pcm.data(), sf_count_t(t.pcm.size()))));
    sf_close(f);
    return t;
}

std::vector<Tap> Taps(const Card& card) {
    std::vector<Tap> out;
    for (const std::string& p : card.taps()) out.push_back(ReadTap(p));
    return out;
}

// The entries of a card folder as the browser lists them: "..", then the
// folders, then the files, each in byte order.
std::vector<std::string> Listing(const Card& card, const std::string& dir) {
    std::vector<std::string> dirs = {".."}, files;
    for (const auto& e : std::filesystem::directory_iterator(card.sd(dir))) {
        const std::string name = e.path().filename().string();
        (e.is_directory() ? dirs : files).push_back(e.is_directory() ? name + "/" : name);
    }
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    dirs.insert(dirs.end(), files.begin(), files.end());
    return dirs;
}

int IndexIn(const Card& card, const std::string& dir, const std::string& name) {
    const auto list = Listing(card, dir);
    return int(std::find(list.begin(), list.end(), name) - list.begin());
}

// Script steps that move the browser's cursor from `from` to `to`.
std::string MoveCursor(int from, int to) {
    std::string s;
    for (; from < to; from++) s += "press DOWN\n";
    for (; from > to; from--) s += "press UP\n";
    return s;
}

// The now-playing view's lines, as pixels of one screenshot.
struct View {
    std::vector<uint8_t> title, artist, decoder;
};

std::vector<uint8_t> Strip(const console::Image& img, int y0, int y1) {
    std::vector<uint8_t> out;
    for (int y = y0; y < y1; y++)
        for (int x = 150; x < 400; x++) out.push_back(!Near(Top(img, x, y), kBackground));
    return out;
}

size_t Ink(const std::vector<uint8_t>& strip) { return size_t(std::count(strip.begin(), strip.end(), 1)); }

View ReadView(const console::Image& img) { return {Strip(img, 20, 36), Strip(img, 40, 56), Strip(img, 80, 96)}; }

// The black error box over the bottom screen.
bool ErrorBoxShown(const console::Image& img) { return CountBottom(img, 12, 80, 308, 228, kBlack) > 290 * 140; }

std::string Station(const std::string& url) { return "{\"station\": {\"url\": \"" + url + "\"}}\n"; }

bool WriteTone(const Card& card, const std::string& rel, int rate, int channels, double seconds) {
    std::filesystem::create_directories(std::filesystem::path(card.sd(rel)).parent_path());
    const auto frames = size_t(rate * seconds);
    return fixtures::WriteWav(card.sd(rel), fixtures::Tone(rate, channels, frames, 330.0), SF_FORMAT_PCM_16).empty();
}

}  // namespace

// Every format and encoding of the demo card, chosen in the browser one
// after the other: each tap holds the whole piece as ffmpeg decodes it, and
// the top screen shows the title (or the file name), the artist (or the
// decoder's placeholder) and the decoder's name.
TEST(E2ePlayback, EveryFormatOfTheDemoCardPlaysWithItsNowPlayingView) {
    Card card;
    ASSERT_EQ(MakeDemoCard(card.sd(), "http://127.0.0.1:1/none.mp3"), "");
    const struct {
        const char* file;
        bool lossless;
        int tolerance;  // largest sample difference from the reference (lossless only)
        bool sox;       // sox is the reference: ffmpeg's ADPCM decoders round differently
    } pieces[] = {
        {"wav-pcm16.wav", true, 0, false},    {"wav-pcm24.wav", true, 1, false},  {"wav-float.wav", true, 1, false},
        {"wav-alaw.wav", true, 0, false},     {"wav-ulaw.wav", true, 0, false},   {"wav-ms-adpcm.wav", true, 0, true},
        {"wav-ima-adpcm.wav", true, 0, true}, {"chord.flac", true, 0, false},     {"arpeggio.mp3", false, 0, false},
        {"chord.ogg", false, 0, false},       {"arpeggio.opus", false, 0, false},
    };
    std::string script = SelectEntry(1);
    int cursor = 1;
    for (const auto& p : pieces) {
        const int index = IndexIn(card, "music", p.file);
        script += MoveCursor(cursor, index) + "press A\nsleep 1200\nscreenshot " + p.file + "\nsleep 2600\n";
        cursor = index;
    }
    const Result r = card.run(script + "quit\n");
    ASSERT_EQ(r.status, 0) << r.output;

    const std::vector<Tap> taps = Taps(card);
    ASSERT_EQ(taps.size(), std::size(pieces)) << card.log();
    std::vector<View> views;
    for (size_t i = 0; i < taps.size(); i++) {
        const auto& p = pieces[i];
        SCOPED_TRACE(p.file);
        const std::string path = card.sd(std::string("music/") + p.file);
        const fixtures::Pcm16 ref = p.sox ? fixtures::SoxDecode(path) : fixtures::FfmpegDecode(path);
        ASSERT_GT(ref.rate, 0);
        EXPECT_EQ(taps[i].rate, ref.rate);
        EXPECT_EQ(taps[i].channels, ref.channels);
        // The whole piece, to its end; the lossy decoders may disagree on
        // the encoder's padding by up to a frame.
        EXPECT_LE(taps[i].pcm.size(), ref.samples.size() + 2 * 1152);
        EXPECT_GE(taps[i].pcm.size() + 2 * 1152, ref.samples.size());
        if (p.lossless) {
            EXPECT_EQ(taps[i].pcm.size(), ref.samples.size());
            EXPECT_LE(fixtures::MaxAbsDiff(taps[i].pcm, ref.samples), p.tolerance);
        } else {
            const codec::Agreement a = codec::compare(taps[i].pcm, ref.samples, ref.channels, 2000);
            EXPECT_GT(a.correlation, 0.99);
        }
        const console::Image img = card.shot(p.file);
        ASSERT_EQ(img.width, 400);
        views.push_back(ReadView(img));
        EXPECT_GT(Ink(views.back().title), 100u);
        EXPECT_GT(Ink(views.back().artist), 100u);
        EXPECT_GT(Ink(views.back().decoder), 40u);
        // The cover placeholder and the status bar.
        EXPECT_LT(CountTop(img, 20, 60, 140, 100, kBackground), 100);
        EXPECT_GT(CountTop(img, 20, 0, 350, 20, kGrey), 5000);
    }
    // Same decoder, same name line; the WAV placeholder artist is shared, the
    // file names differ. The tagged files share their artist but not their
    // titles or decoders.
    EXPECT_EQ(views[0].decoder, views[6].decoder);
    EXPECT_EQ(views[0].artist, views[6].artist);
    EXPECT_NE(views[0].title, views[1].title);
    EXPECT_NE(views[0].decoder, views[7].decoder);
    EXPECT_EQ(views[8].artist, views[9].artist);
    EXPECT_EQ(views[8].artist, views[10].artist);
    EXPECT_NE(views[8].title, views[10].title);
    EXPECT_NE(views[8].decoder, views[9].decoder);
    EXPECT_NE(views[9].decoder, views[10].decoder);
    EXPECT_NE(views[0].artist, views[8].artist);

    const std::string log = card.log();
    EXPECT_EQ(Count(log, "Attempting to load the Wav decoder."), 7) << log;
    EXPECT_EQ(Count(log, "Playback complete."), 11) << log;
}

// The MIDI song of the demo card with the patch set its settings choose,
// played from a playlist entry: 32 kHz stereo with sound in it.
TEST(E2ePlayback, DemoMidiSongPlaysWithTheChosenPatchSet) {
    Card card;
    ASSERT_EQ(MakeDemoCard(card.sd(), "http://127.0.0.1:1/none.mp3"), "");
    ASSERT_TRUE(card.write("music/midi.m3u", "/music/song.mid\n"));
    const Result r = card.run(SelectEntry(IndexIn(card, "music", "midi.m3u")) +
                                  "press A\nsleep 1200\nscreenshot midi\nsleep 9000\nquit\n");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<Tap> taps = Taps(card);
    ASSERT_EQ(taps.size(), 1u) << card.log();
    EXPECT_EQ(taps[0].rate, 32000);
    EXPECT_EQ(taps[0].channels, 2);
    EXPECT_GT(taps[0].seconds(), 7.5);
    EXPECT_GT(codec::rms(taps[0].pcm), 300.0);
    EXPECT_GT(Ink(ReadView(card.shot("midi")).decoder), 40u);
}

// A playlist plays its entries in order; an entry that cannot be opened and
// one of no known kind are skipped, each leaving an error box, newest first,
// that one key press removes. The kind comes from the text after the last
// '.', case-sensitive: list.m3u8 is an M3U, a.plsx a PLS, radio.JSON audio.
TEST(E2ePlayback, PlaylistsPlayInOrderAndSkipBrokenEntriesWithTheirErrors) {
    const char* const entries[] = {"sdmc:/music/a.wav", "sdmc:/music/missing.wav", "/music/b.flac",
                                   "sdmc:/music/notes.txt", "sdmc:/music/c.wav"};
    std::string m3u = "#EXTM3U\n", pls = "[Playlist]\nnumberofentries=5\n";
    for (int i = 0; i < 5; i++) {
        m3u += "#EXTINF:1,entry\n" + std::string(entries[i]) + "\n";
        pls += "File" + std::to_string(i + 1) + "=" + entries[i] + "\n";
    }
    const struct {
        const char* name;
        std::string text;
    } lists[] = {{"list.m3u8", m3u}, {"a.plsx", pls}};
    for (const auto& l : lists) {
        SCOPED_TRACE(l.name);
        Card card;
        ASSERT_TRUE(WriteTone(card, "music/a.wav", 8000, 1, 3.0));
        ASSERT_TRUE(fixtures::WriteFlac(card.sd("music/b.flac"), fixtures::Chord(16, 11025, 2, 3 * 11025, {440, 660}), 16)
                        .empty());
        ASSERT_TRUE(WriteTone(card, "music/c.wav", 16000, 2, 3.0));
        ASSERT_TRUE(card.write("music/notes.txt", "not a piece of music\n"));
        ASSERT_TRUE(card.write(std::string("music/") + l.name, l.text));
        const Result r = card.run(SelectEntry(IndexIn(card, "music", l.name)) +
                                      "press A\nsleep 10000\nscreenshot errors\npress B\nwait 2\nscreenshot one\n"
                                      "press B\nwait 2\nscreenshot none\nquit\n");
        ASSERT_EQ(r.status, 0) << r.output;
        const std::vector<Tap> taps = Taps(card);
        ASSERT_EQ(taps.size(), 3u) << card.log();
        EXPECT_EQ(taps[0].rate, 8000);
        EXPECT_EQ(taps[1].rate, 11025);
        EXPECT_EQ(taps[2].rate, 16000);
        EXPECT_EQ(taps[2].channels, 2);
        for (const Tap& t : taps) {
            EXPECT_LE(t.seconds(), 3.0);
            EXPECT_EQ(t.pcm.size(), size_t(3 * t.rate * t.channels));
        }

        const std::string log = card.log();
        const auto wav = Find(log, "Attempting to load the Wav decoder.");
        const auto flac = Find(log, "Attempting to load the Flac decoder.");
        ASSERT_EQ(wav.size(), 2u) << log;
        ASSERT_EQ(flac.size(), 1u) << log;
        EXPECT_LT(wav[0], flac[0]);
        EXPECT_LT(flac[0], wav[1]);
        EXPECT_EQ(Count(log, "Playback complete."), 3);

        // Two errors: two key presses to see the browser again.
        EXPECT_TRUE(ErrorBoxShown(card.shot("errors")));
        EXPECT_TRUE(ErrorBoxShown(card.shot("one")));
        const console::Image none = card.shot("none");
        EXPECT_FALSE(ErrorBoxShown(none));
        EXPECT_EQ(HighlightedRow(none), IndexIn(card, "music", l.name)) << "B reached the browser";
    }

    // A station file's extension in capitals is no station file: it is
    // played as audio, which it is not.
    Card card;
    ASSERT_TRUE(card.write("music/radio.JSON", Station("sdmc:/music/a.wav")));
    const Result r = card.run(SelectEntry(1) + "press A\nsleep 1000\nscreenshot error\nquit\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(card.taps().empty());
    EXPECT_TRUE(ErrorBoxShown(card.shot("error")));
    EXPECT_EQ(card.log().find("Attempting to load"), std::string::npos) << card.log();
}

// Station files play loopback streams: an MP3 stream to its end, and a
// chained Ogg Opus radio whose title changes with each link while the artist
// stays.
TEST(E2ePlayback, StationFilesPlayLoopbackStreams) {
    fixtures::TempDir dir;
    ASSERT_TRUE(codec::makeTone(dir.file("tone.wav"), 44100, 2, 3.0));
    ASSERT_TRUE(codec::run("ffmpeg -hide_banner -loglevel error -nostdin -y -i " +
                           fixtures::ShellQuote(dir.file("tone.wav")) + " -c:a libmp3lame -b:a 128k " +
                           fixtures::ShellQuote(dir.file("tone.mp3"))));
    ASSERT_TRUE(codec::makeTone(dir.file("link.wav"), 48000, 2, 3.0));
    for (const char* title : {"One", "Two"})
        ASSERT_TRUE(codec::run("opusenc --quiet --title " + std::string(title) + " --artist Band " +
                               fixtures::ShellQuote(dir.file("link.wav")) + " " +
                               fixtures::ShellQuote(dir.file(title + std::string(".opus")))));
    net::Server server({{"mp3", dir.file("tone.mp3")}, {"one", dir.file("One.opus")}, {"two", dir.file("Two.opus")}});
    ASSERT_EQ(server.error(), "");

    Card card;
    ASSERT_TRUE(card.write("music/a-mp3.json", Station(server.url("/file/mp3?type=audio/mpeg"))));
    ASSERT_TRUE(card.write("music/b-opus.json", Station(server.url("/loop/one,two?type=application/ogg&seconds=60"))));
    const Result r = card.run(SelectEntry(1) +
                                  "press A\nsleep 1500\nscreenshot mp3\nsleep 3000\n"
                                  "press DOWN\npress A\nsleep 1200\nscreenshot first\nsleep 3000\nscreenshot second\n"
                                  "press START\nwait 2\n");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<Tap> taps = Taps(card);
    ASSERT_EQ(taps.size(), 2u) << card.log();

    const fixtures::Pcm16 ref = fixtures::FfmpegDecode(dir.file("tone.mp3"));
    EXPECT_EQ(taps[0].rate, 44100);
    EXPECT_EQ(taps[0].channels, 2);
    EXPECT_LE(taps[0].pcm.size(), ref.samples.size() + 2 * 1152);
    EXPECT_GE(taps[0].pcm.size() + 2 * 1152, ref.samples.size());
    EXPECT_GT(codec::compare(taps[0].pcm, ref.samples, 2, 2000).correlation, 0.99);
    EXPECT_EQ(taps[1].rate, 48000);
    EXPECT_GT(taps[1].seconds(), 3.5);

    // The stream's address stands in for the MP3 stream's missing title.
    const View mp3 = ReadView(card.shot("mp3"));
    EXPECT_GT(Ink(mp3.title), 300u);
    EXPECT_GT(Ink(mp3.decoder), 40u);
    const View first = ReadView(card.shot("first")), second = ReadView(card.shot("second"));
    EXPECT_NE(first.title, second.title);
    EXPECT_EQ(first.artist, second.artist);
    EXPECT_EQ(first.decoder, second.decoder);
    EXPECT_NE(first.decoder, mp3.decoder);
    // START ended the endless stream at once.
    EXPECT_NE(card.log().find("Exit Playback called!"), std::string::npos);
}

// The controls tab's buttons and seek bar, and the X combinations on the
// browser tab, each measured by how much of a 40-second piece channel 0
// consumed.
TEST(E2ePlayback, ControlsAndXCombinationsSteerPlayback) {
    // Touch points: the middle of each 32-pixel transport sprite.
    const std::string rewind = "touch 74 219\n", stop = "touch 116 219\n", playpause = "touch 161 219\n",
                      skip = "touch 203 219\n", forward = "touch 245 219\n";
    const struct {
        const char* name;
        bool controls;       // switch to the controls tab first
        std::string steps;   // after the piece started
        std::vector<double> seconds;  // consumed per tap
    } cases[] = {
        {"seek bar at 50 %", true, "sleep 500\ntouch 160 165\nsleep 24000\n", {20.5}},
        {"forward 15 s", true, "sleep 1000\nscreenshot playing\n" + forward + "sleep 30000\n", {25}},
        {"back 15 s below 15 s starts over", true, "sleep 5000\n" + rewind + "sleep 42000\n", {45}},
        {"stop", true, "sleep 5000\n" + stop + "sleep 3000\nscreenshot stopped\n", {5}},
        {"pause, then stop", true, "sleep 3000\n" + playpause + "sleep 8000\nscreenshot paused\n" + stop, {3}},
        {"pause and resume", true, "sleep 3000\n" + playpause + "sleep 5000\n" + playpause + "sleep 4000\n" + stop, {7}},
        {"skip to the next entry", true, "sleep 3000\n" + skip + "sleep 3000\n", {3, 1.8}},
        {"X+R pauses on the browser tab, X+UP resumes, X+RIGHT +15 s", false,
         "sleep 3000\npress X+R\nsleep 5000\nscreenshot xpaused\npress X+UP\nsleep 2000\npress X+RIGHT\nsleep 25000\n",
         {25}},
        {"X+LEFT at 10 s seeks to 0", false, "sleep 10000\npress X+LEFT\nsleep 42000\n", {50}},
        {"X+A stops", false, "sleep 2000\npress X+A\nsleep 2000\n", {2}},
        {"X+Y skips", false, "sleep 2000\npress X+Y\nsleep 3000\n", {2, 1.8}},
    };
    Card card;
    std::map<std::string, console::Image> shots;
    ASSERT_TRUE(WriteTone(card, "music/long.wav", 22050, 2, 40.0));
    ASSERT_TRUE(WriteTone(card, "music/short.wav", 44100, 2, 2.0));
    ASSERT_TRUE(card.write("music/pair.m3u", "/music/long.wav\n/music/short.wav\n"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool pair = c.seconds.size() == 2;
        const std::string script = SelectEntry(IndexIn(card, "music", pair ? "pair.m3u" : "long.wav")) + "press A\n" +
                                   (c.controls ? "press R\n" : "") + c.steps + "quit\n";
        const Result r = card.run(script);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::vector<Tap> taps = Taps(card);
        ASSERT_EQ(taps.size(), c.seconds.size()) << card.log();
        // The simulated clock makes each run repeat to the sample. A control
        // acts on the decoder, so what the two queued buffers already hold
        // (16384 values each, 0.37 s of the 22.05 kHz stereo piece) still
        // plays on top of the script's own arithmetic.
        const double queued = 2 * 16384.0 / 2 / 22050;
        for (size_t i = 0; i < taps.size(); i++) {
            EXPECT_GE(taps[i].seconds(), c.seconds[i]) << "tap " << i;
            EXPECT_LE(taps[i].seconds(), c.seconds[i] + queued) << "tap " << i;
        }
        for (const char* name : {"playing", "stopped", "paused", "xpaused"}) {
            console::Image img = card.shot(name);
            if (img.width) shots[name] = img;
        }
    }
    ASSERT_EQ(shots.size(), 4u);

    // The play/pause button shows the play symbol while paused or stopped
    // and the pause symbol while playing; the position line and the seek
    // bar's fill follow the track, and the warning shows without a length.
    const auto button = [&](const char* name) {
        std::vector<uint32_t> px;
        for (int y = 203; y < 235; y++)
            for (int x = 145; x < 177; x++) px.push_back(Bottom(shots[name], x, y));
        return px;
    };
    EXPECT_EQ(button("paused"), button("stopped"));
    EXPECT_NE(button("playing"), button("stopped"));
    const uint32_t kGreen = 0x02A428, kEmptyBar = 0x48494F;
    EXPECT_GT(CountBottom(shots["playing"], 41, 161, 279, 169, kGreen), 0);
    EXPECT_EQ(CountBottom(shots["stopped"], 41, 161, 279, 169, kEmptyBar), 238 * 8);
    EXPECT_EQ(CountBottom(shots["playing"], 10, 40, 300, 56, kWhite), 0);
    EXPECT_GT(CountBottom(shots["stopped"], 10, 40, 300, 56, kWhite), 100);
    EXPECT_GT(CountBottom(shots["stopped"], 10, 20, 300, 36, kWhite), 40);
    // X+R paused without leaving the browser tab.
    EXPECT_GT(CountBottom(shots["xpaused"], 0, 0, 160, 15, kGrey), 1500);
    EXPECT_GE(HighlightedRow(shots["xpaused"]), 0);
}

// FLAC files in small blocks, as variable-block encoders write them, in a
// playlist: each plays through without an underrun, to the sample as ffmpeg
// decodes it; a seek in one lands and plays on to the end without one.
TEST(E2ePlayback, FlacInSmallBlocksPlaysWithoutGaps) {
    const double seconds = kSanitized ? 3 : 5;
    const struct {
        const char* file;
        unsigned block;
        int rate, bits;
    } files[] = {
        {"a16.flac", 16, 44100, 16},
        {"b64.flac", 64, 44100, 16},
        {"c192.flac", 192, 44100, 16},
        {"d192-96k.flac", 192, 96000, 24},
    };
    Card card;
    std::filesystem::create_directories(card.sd("music"));
    std::string m3u;
    for (const auto& f : files) {
        fixtures::FlacOptions opt;
        opt.blocksize = f.block;
        const fixtures::Pcm32 pcm = fixtures::Chord(f.bits, f.rate, 2, size_t(f.rate * seconds), {220, 330, 440}, 0.8);
        ASSERT_EQ(fixtures::WriteFlac(card.sd(std::string("music/") + f.file), pcm, f.bits, opt), "");
        m3u += std::string("/music/") + f.file + "\n";
    }
    ASSERT_TRUE(card.write("music/small.m3u", m3u));
    const int playAll = int(std::size(files) * seconds * 1000) + 3000;
    const Result r =
        card.run(SelectEntry(IndexIn(card, "music", "small.m3u")) + "press A\nsleep " + std::to_string(playAll) + "\nquit\n");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("ndsp: 0 underruns"), std::string::npos) << r.output;
    EXPECT_EQ(Count(card.log(), "Playback complete."), int(std::size(files))) << card.log();
    const std::vector<Tap> taps = Taps(card);
    ASSERT_EQ(taps.size(), std::size(files)) << card.log();
    for (size_t i = 0; i < taps.size(); i++) {
        SCOPED_TRACE(files[i].file);
        const fixtures::Pcm16 ref = fixtures::FfmpegDecode(card.sd(std::string("music/") + files[i].file));
        EXPECT_EQ(taps[i].rate, files[i].rate);
        EXPECT_EQ(taps[i].channels, 2);
        EXPECT_EQ(taps[i].pcm.size(), ref.samples.size());
        EXPECT_TRUE(taps[i].pcm == ref.samples);
    }

    // The seek bar's middle, half a second into the piece in blocks of 64:
    // the tap is the piece's start followed by its second half, joined where
    // playback resumed.
    const std::string file = card.sd("music/b64.flac");
    const Result s = card.run(SelectEntry(IndexIn(card, "music", "b64.flac")) + "press A\npress R\nsleep 500\n" +
                              "touch 160 165\nsleep " + std::to_string(int(seconds * 1000)) + "\nquit\n");
    ASSERT_EQ(s.status, 0) << s.output;
    EXPECT_NE(s.output.find("ndsp: 0 underruns"), std::string::npos) << s.output;
    EXPECT_EQ(Count(card.log(), "Playback complete."), 1) << card.log();
    const std::vector<Tap> seek = Taps(card);
    ASSERT_EQ(seek.size(), 1u) << card.log();
    const fixtures::Pcm16 ref = fixtures::FfmpegDecode(file);
    const std::vector<int16_t>& got = seek[0].pcm;
    ASSERT_LT(got.size(), ref.samples.size());
    const size_t head = size_t(std::mismatch(got.begin(), got.end(), ref.samples.begin()).first - got.begin());
    const size_t tail = size_t(std::mismatch(got.rbegin(), got.rend(), ref.samples.rbegin()).first - got.rbegin());
    EXPECT_GE(head + tail, got.size()) << "not one clean join";
    EXPECT_GE(head, size_t(files[1].rate * 2 * 0.5));  // half a second of the start
    EXPECT_LE(head, size_t(files[1].rate * 2 * 1.0));  // and the two queued buffers at most
    // Playback resumed with the FLAC frame after the one holding the middle.
    const size_t resumed = (ref.samples.size() - tail) / 2, middle = ref.samples.size() / 4;
    EXPECT_EQ(resumed % files[1].block, 0u);
    EXPECT_NEAR(double(resumed), double(middle), 0.01 * double(middle) + files[1].block);
}

namespace {

// The format that libmpg123 takes from `bytes` when it reads them straight
// on, as it must from a stream it cannot seek in: the first header that it
// accepts, real frame or not.
std::pair<long, int> FirstHeaderFormat(const std::vector<uint8_t>& bytes) {
    struct Reader {
        const std::vector<uint8_t>& bytes;
        size_t at;
    } reader{bytes, 0};
    auto read = [](void* handle, void* out, size_t length) -> mpg123_ssize_t {
        Reader* r = static_cast<Reader*>(handle);
        const size_t n = std::min(length, r->bytes.size() - r->at);
        std::copy_n(r->bytes.begin() + long(r->at), n, static_cast<uint8_t*>(out));
        r->at += n;
        return mpg123_ssize_t(n);
    };
    auto seek = [](void*, off_t, int) -> off_t { return -1; };
    std::pair<long, int> format = {0, 0};
    mpg123_init();
    mpg123_handle* mh = mpg123_new(nullptr, nullptr);
    int encoding = 0;
    if (mh != nullptr) {
        mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
        mpg123_replace_reader_handle(mh, read, seek, nullptr);
        if (mpg123_open_handle(mh, &reader) == MPG123_OK) mpg123_getformat(mh, &format.first, &format.second, &encoding);
        mpg123_delete(mh);
    }
    mpg123_exit();
    return format;
}

// The byte offsets of a file's MPEG frames, as ffprobe finds them.
std::vector<size_t> FrameOffsets(const std::string& path) {
    std::string out;
    std::vector<size_t> offsets;
    if (fixtures::Run("ffprobe -v error -show_entries packet=pos -of csv=p=0 " + fixtures::ShellQuote(path), &out) != 0)
        return offsets;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) offsets.push_back(std::stoul(line));
    return offsets;
}

}  // namespace

// A listener joins a station at whatever byte the server has reached. Cuts
// whose first bytes hold a header that is no real frame, one per stream,
// each served as a station: each plays at the stream's own rate and channel
// count, sample for sample (to rounding) as ffmpeg decodes the same cut from
// its first real frame.
TEST(E2ePlayback, StationsJoinedMidStreamPlayInTheirOwnFormat) {
    fixtures::TempDir dir;
    const struct {
        const char* name;
        int rate;
        int channels;
        const char* bitrate;
    } streams[] = {{"a44", 44100, 2, "128k"}, {"b48", 48000, 2, "320k"}, {"c22", 22050, 1, "32k"}};
    std::vector<std::pair<std::string, std::string>> served;
    std::vector<fixtures::Pcm16> refs;
    std::vector<size_t> unsure;  // leading values of a cut's audio that no decoder can know
    for (const auto& s : streams) {
        SCOPED_TRACE(s.name);
        const std::string mp3 = dir.file(std::string(s.name) + ".mp3"), cut = dir.file(std::string(s.name) + "-cut.mp3"),
                          fromFrame = dir.file(std::string(s.name) + "-frame.mp3");
        ASSERT_TRUE(codec::makeTone(dir.file("tone.wav"), s.rate, s.channels, 3.0));
        ASSERT_TRUE(codec::run("ffmpeg -hide_banner -loglevel error -nostdin -y -i " +
                               fixtures::ShellQuote(dir.file("tone.wav")) + " -c:a libmp3lame -b:a " + s.bitrate +
                               " -write_xing 0 -id3v2_version 0 " + fixtures::ShellQuote(mp3)));
        const std::vector<uint8_t> bytes = fixtures::ReadFile(mp3);
        const std::vector<size_t> frames = FrameOffsets(mp3);
        ASSERT_GT(frames.size(), 20u);

        size_t at = 1;
        for (; at < frames[10]; at++) {
            const std::vector<uint8_t> tail(bytes.begin() + long(at), bytes.end());
            if (FirstHeaderFormat(tail) != std::pair<long, int>(s.rate, s.channels)) break;
        }
        ASSERT_LT(at, frames[10]) << "no cut in the first ten frames opens on a false header";
        const auto first = std::lower_bound(frames.begin(), frames.end(), at);
        const size_t frame = *first;
        // A frame's audio may begin up to 511 bytes (255 at the half rates)
        // before its header, and what lay before the first real frame each
        // decoder makes up in its own way.
        const bool half = s.rate < 32000;
        const auto known = std::lower_bound(first, frames.end(), frame + (half ? 255 : 511));
        unsure.push_back(size_t(known - first) * (half ? 576 : 1152) * size_t(s.channels));
        ASSERT_TRUE(fixtures::WriteFile(cut, std::vector<uint8_t>(bytes.begin() + long(at), bytes.end())));
        ASSERT_TRUE(fixtures::WriteFile(fromFrame, std::vector<uint8_t>(bytes.begin() + long(frame), bytes.end())));
        served.push_back({s.name, cut});
        refs.push_back(fixtures::FfmpegDecode(fromFrame));
        ASSERT_FALSE(refs.back().samples.empty());
    }

    net::Server server(served);
    ASSERT_EQ(server.error(), "");
    Card card;
    std::string script = SelectEntry(1);
    for (const auto& s : streams) {
        ASSERT_TRUE(card.write("music/" + std::string(s.name) + ".json",
                               Station(server.url("/file/" + std::string(s.name) + "?type=audio/mpeg"))));
        script += "press A\nsleep 4000\npress DOWN\n";
    }
    const Result r = card.run(script + "quit\n");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<Tap> taps = Taps(card);
    ASSERT_EQ(taps.size(), 3u) << card.log();
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(streams[i].name);
        EXPECT_EQ(taps[i].rate, streams[i].rate);
        EXPECT_EQ(taps[i].channels, streams[i].channels);
        const std::vector<int16_t>& tap = taps[i].pcm;
        const std::vector<int16_t>& ref = refs[i].samples;
        // From the first frame whose audio lies wholly in the cut on, the two
        // decoders agree to rounding.
        EXPECT_EQ(tap.size(), ref.size());
        if (tap.size() == ref.size() && tap.size() > unsure[i]) {
            EXPECT_LE(fixtures::MaxAbsDiff({tap.begin() + long(unsure[i]), tap.end()},
                                           {ref.begin() + long(unsure[i]), ref.end()}),
                      1);
        }
    }
}

// M3U playlists as desktop tools write them and at the reader's size limit:
// a UTF-8 byte-order mark in front of the header or of the first path, and
// a file of exactly 1 MiB, play every entry and leave no error box. A file
// one byte larger is refused whole, like an unreadable one: nothing plays.
TEST(E2ePlayback, M3uPlaylistsWithAMarkOrAtTheSizeLimit) {
    const std::string entries = "sdmc:/music/a.wav\n/music/b.wav\n";
    std::string largest = entries;
    while (largest.size() < 1024 * 1024)
        largest += "#" + std::string(std::min<size_t>(98, 1024 * 1024 - largest.size() - 2), 'c') + "\n";
    const struct {
        const char* name;
        std::string text;
        size_t taps;
    } lists[] = {
        {"mark and header, CRLF", "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:1,A\r\nsdmc:/music/a.wav\r\n/music/b.wav\r\n", 2},
        {"mark and a path", "\xEF\xBB\xBF" + entries, 2},
        {"1 MiB", largest, 2},
        {"above 1 MiB", largest + "\n", 0},
    };
    for (const auto& l : lists) {
        SCOPED_TRACE(l.name);
        Card card;
        ASSERT_TRUE(WriteTone(card, "music/a.wav", 8000, 1, 1.0));
        ASSERT_TRUE(WriteTone(card, "music/b.wav", 11025, 1, 1.0));
        ASSERT_TRUE(card.write("music/list.m3u8", l.text));
        const Result r = card.run(SelectEntry(IndexIn(card, "music", "list.m3u8")) +
                                  "press A\nsleep 4000\nscreenshot after\nquit\n");
        ASSERT_EQ(r.status, 0) << r.output;
        const std::vector<Tap> taps = Taps(card);
        ASSERT_EQ(taps.size(), l.taps) << card.log();
        for (const Tap& t : taps) EXPECT_EQ(t.pcm.size(), size_t(t.rate)) << card.log();
        EXPECT_EQ(card.log().find("Could not open"), std::string::npos) << card.log();
        EXPECT_FALSE(ErrorBoxShown(card.shot("after")));
    }
}
