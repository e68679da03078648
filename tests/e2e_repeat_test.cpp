// A headless run on the simulated clock repeats to the sample: the same
// script gives the same audio however busy the machine is. The runs are
// made at once, so each is the others' load.
#include "e2e_support.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

bool WriteTone(const Card& card, const std::string& rel, int rate, double seconds, double freq) {
    const auto frames = size_t(rate * seconds);
    return fixtures::WriteWav(card.sd(rel), fixtures::Tone(rate, 2, frames, freq), SF_FORMAT_PCM_16).empty();
}

// The DSP's closing line: underruns and frames run.
std::string DspReport(const std::string& output) {
    const size_t at = output.find("ndsp: ");
    return at == std::string::npos ? "" : output.substr(at, output.find('\n', at) - at);
}

}  // namespace

TEST(E2eRepeat, OneScriptGivesOneCaptureAcrossParallelRuns) {
    // Seek, pause, resume, skip and stop over a playlist of three tracks at
    // three rates, so every control and the resampler take part.
    const std::string rewind = "touch 74 219\n", stop = "touch 116 219\n", playpause = "touch 161 219\n",
                      skip = "touch 203 219\n", forward = "touch 245 219\n";
    const std::string script = SelectEntry(4) + "press A\npress R\nsleep 700\n" + forward + "sleep 400\n" +
                               playpause + "sleep 300\n" + playpause + "sleep 500\n" + skip + "sleep 900\n" +
                               rewind + "sleep 600\n" + skip + "sleep 800\n" + stop + "sleep 200\nquit\n";
    const int kRuns = kSanitized ? 8 : 20;
    std::vector<std::unique_ptr<Card>> cards;
    fixtures::TempDir captures;
    for (int i = 0; i < kRuns; i++) {
        cards.emplace_back(new Card);
        const Card& card = *cards.back();
        std::filesystem::create_directories(card.sd("music"));
        ASSERT_TRUE(WriteTone(card, "music/a.wav", 22050, 20.0, 330.0));
        ASSERT_TRUE(WriteTone(card, "music/b.wav", 44100, 3.0, 440.0));
        ASSERT_TRUE(WriteTone(card, "music/c.wav", 32000, 3.0, 550.0));
        // The browser lists "..", a.wav, b.wav, c.wav, list.m3u.
        ASSERT_TRUE(card.write("music/list.m3u", "/music/a.wav\n/music/b.wav\n/music/c.wav\n"));
    }
    std::vector<Result> results(static_cast<size_t>(kRuns));
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; i++)
        runs.emplace_back([&, i] {
            const std::string capture = captures.file(std::to_string(i) + ".wav");
            results[size_t(i)] = cards[size_t(i)]->run(script, {"--capture", capture});
        });
    for (std::thread& t : runs) t.join();

    const std::string first = console::ReadText(captures.file("0.wav"));
    ASSERT_EQ(results[0].status, 0) << results[0].output;
    ASSERT_GT(first.size(), 44u * 1000) << "the script played nothing";
    ASSERT_EQ(cards[0]->taps().size(), 3u) << cards[0]->log();
    for (int i = 1; i < kRuns; i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        ASSERT_EQ(results[size_t(i)].status, 0) << results[size_t(i)].output;
        EXPECT_EQ(DspReport(results[size_t(i)].output), DspReport(results[0].output));
        EXPECT_TRUE(console::ReadText(captures.file(std::to_string(i) + ".wav")) == first)
            << "the capture differs from the first run's";
    }
}
