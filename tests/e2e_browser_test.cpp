// The player screen's browser through the real executable: scrolling in long
// listings, page steps cut at the ends, held directions repeating after half
// a second. The highlighted row is read off the screenshot, and the entry
// under the cursor from the tap of the file that A plays: entry k of a test
// card is a WAV file at 8000 + 100 k Hz.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>

#include "e2e_support.hpp"

using namespace e2e;

namespace {

// A card whose "music" folder lists ".." and `files` WAV files, entry k
// (from 1) at 8000 + 100 k Hz.
void MakeListing(const Card& card, int files) {
    for (int k = 1; k <= files; k++) {
        char name[32];
        std::snprintf(name, sizeof name, "music/f%02d.wav", k);
        const int rate = 8000 + 100 * k;
        ASSERT_TRUE(card.write(name, ""));
        ASSERT_EQ(fixtures::WriteWav(card.sd(name), fixtures::Tone(rate, 1, rate / 10), SF_FORMAT_PCM_16), "");
    }
}

int EntryOfTap(const std::string& path) {
    SF_INFO info = {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return -1;
    sf_close(f);
    return (info.samplerate - 8000) / 100;
}

struct Checkpoint {
    const char* keys;  // script steps before it
    int cursor;
    int firstRow;  // the entry shown in the top row
};

// Runs the keys; at each checkpoint takes a screenshot of a frame drawn
// after the last key took effect (a frame is drawn before its input is read)
// and plays the entry under the cursor; then checks where the cursor and
// the first row were.
void Walk(int files, const std::vector<Checkpoint>& points) {
    Card card;
    MakeListing(card, files);
    std::string script = "wait 2\npress A\nwait 2\n";
    for (size_t i = 0; i < points.size(); i++)
        script += std::string(points[i].keys) + "wait 1\nscreenshot p" + std::to_string(i) + "\npress A\nsleep 300\n";
    const Result r = card.run(script + "quit\n");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> taps = card.taps();
    ASSERT_EQ(taps.size(), points.size()) << card.log();
    for (size_t i = 0; i < points.size(); i++) {
        SCOPED_TRACE("checkpoint " + std::to_string(i));
        EXPECT_EQ(EntryOfTap(taps[i]), points[i].cursor);
        EXPECT_EQ(HighlightedRow(card.shot("p" + std::to_string(i))), points[i].cursor - points[i].firstRow);
    }
}

std::string Repeat(const char* line, int times) {
    std::string s;
    for (int i = 0; i < times; i++) s += line;
    return s;
}

}  // namespace

TEST(E2eBrowser, ThirtyEntriesScrollOneRowAtATime) {
    const std::string down13 = Repeat("press DOWN\n", 13), down15 = Repeat("press CPAD_DOWN\n", 15),
                      up13 = Repeat("press UP\n", 13);
    Walk(29, {{down13.c_str(), 14, 1}, {down15.c_str(), 29, 16}, {up13.c_str(), 16, 16}, {"press CPAD_UP\n", 15, 15}});
}

TEST(E2eBrowser, FortyEntriesPageByPageWithTheLastStepCut) {
    Walk(39, {{"press DOWN\npress DOWN\npress RIGHT\npress RIGHT\npress DOWN\npress DOWN\npress DOWN\n", 20, 10},
              {"press RIGHT\n", 27, 17},
              {"press CPAD_RIGHT\n", 34, 24},
              {"press RIGHT\n", 39, 26},
              {"press LEFT\npress LEFT\n", 25, 19}});
}

TEST(E2eBrowser, PageStepsInAShortListStopAtTheEnds) {
    // Four files and "..": Right from the top reaches the last entry.
    Walk(4, {{"press UP\npress RIGHT\n", 4, 0}, {"press UP\npress LEFT\npress DOWN\npress DOWN\n", 2, 0}});
}

TEST(E2eBrowser, HeldDirectionRepeatsEveryFrameAfterHalfASecond) {
    // At 60 frames a second the 31st frame of a hold is exactly 500 ms after
    // the press, which is not more: a hold of 25 frames moves once, one of
    // 45 frames moves on the press and in frames 32 to 45, 15 times in all.
    Card card;
    MakeListing(card, 29);
    const Result r = card.run("wait 2\npress A\nwait 2\nhold DOWN 25\nwait 1\npress A\nsleep 300\n"
                              "hold CPAD_DOWN 45\nwait 1\npress A\nsleep 300\nquit\n");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> taps = card.taps();
    ASSERT_EQ(taps.size(), 2u) << card.log();
    EXPECT_EQ(EntryOfTap(taps[0]), 2);
    EXPECT_EQ(EntryOfTap(taps[1]), 17);
}
