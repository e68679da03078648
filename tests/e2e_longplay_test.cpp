// A ten-minute playlist through the real executable on the simulated
// console clock: no underrun, every track started and ended in order, and
// each track consumed whole.
#include <gtest/gtest.h>
#include <sndfile.h>

#include "e2e_support.hpp"

using namespace e2e;

TEST(E2eLongPlay, TenMinutePlaylistPlaysThroughWithoutUnderruns) {
    // A sanitizer build plays a fifth of it, for its wall time.
    const int seconds = kSanitized ? 24 : 120;
    Card card;
    // Five tracks in the three cheapest formats to make.
    const struct {
        const char* name;
        const char* codec;  // ffmpeg options, or none for the WAV itself
        const char* decoder;
    } tracks[] = {
        {"t1.wav", nullptr, "Wav"},  {"t2.flac", "-c:a flac", "Flac"}, {"t3.mp3", "-c:a libmp3lame -b:a 96k", "Mp3"},
        {"t4.wav", nullptr, "Wav"},  {"t5.flac", "-c:a flac", "Flac"},
    };
    const std::string source = card.sd("source.wav");
    ASSERT_EQ(fixtures::WriteWav(source, fixtures::Chord16(44100, 2, 44100 * seconds, {220, 330, 440}), SF_FORMAT_PCM_16),
              "");
    std::string m3u;
    for (const auto& t : tracks) {
        const std::string out = card.sd(std::string("music/") + t.name);
        const std::string cmd = std::string("mkdir -p ") + fixtures::ShellQuote(card.sd("music")) + " && " +
                                (t.codec ? "ffmpeg -hide_banner -loglevel error -nostdin -y -i " + fixtures::ShellQuote(source) +
                                               " " + t.codec + " " + fixtures::ShellQuote(out)
                                         : "cp " + fixtures::ShellQuote(source) + " " + fixtures::ShellQuote(out));
        ASSERT_EQ(fixtures::Run(cmd), 0) << cmd;
        m3u += std::string("sdmc:/music/") + t.name + "\n";
    }
    ASSERT_TRUE(card.write("music/all.m3u", m3u));

    // The playlist is the first entry; five tracks and a little more.
    const Result r = card.run("wait 2\npress A\nwait 2\npress A\nsleep " + std::to_string(5 * seconds * 1000 + 3000) +
                                  "\nquit\n");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("ndsp: 0 underruns"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("linear: 0 bytes in use at exit"), std::string::npos) << r.output;

    const std::string log = card.log();
    size_t at = 0;
    for (const auto& t : tracks) {
        SCOPED_TRACE(t.name);
        const size_t start = log.find(std::string("Attempting to load the ") + t.decoder + " decoder.", at);
        ASSERT_NE(start, std::string::npos) << log;
        const size_t end = log.find("Playback complete.", start);
        ASSERT_NE(end, std::string::npos) << log;
        EXPECT_EQ(log.find("Attempting to load", start + 1), log.find("Attempting to load", end)) << "overlapping tracks";
        at = end;
    }
    EXPECT_EQ(Count(log, "Playback complete."), 5);

    const std::vector<std::string> taps = card.taps();
    ASSERT_EQ(taps.size(), 5u);
    for (size_t i = 0; i < taps.size(); ++i) {
        const std::string& tap = taps[i];
        SF_INFO info = {};
        SNDFILE* f = sf_open(tap.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        sf_close(f);
        EXPECT_EQ(info.samplerate, 44100);
        if (std::string(tracks[i].decoder) == "Mp3") {
            // The encoder's delay and padding move the decoded length by up to a frame.
            EXPECT_GE(info.frames, 44100 * seconds - 1152) << tap;
            EXPECT_LE(info.frames, 44100 * seconds + 1152) << tap;
        } else {
            EXPECT_EQ(info.frames, 44100 * seconds) << tap;
        }
    }
}
