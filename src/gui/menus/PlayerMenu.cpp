/*
 * Turns keys and touches into browsing and playback, and draws the result. The browser picks a
 * path, changeFile writes it into the playback record and starts a thread on that record, and
 * exitPlayback stops and joins the thread. The drawing code reads the same record, copying its
 * texts under PlayerInterface's lock. The browser position, the active tab and the widgets live at
 * file level, not in the PlayerMenu object.
 */
#include "gui/menus/PlayerMenu.hpp"

#include <3ds.h>

#include <algorithm>
#include <vector>

#include "app.hpp"
#include "config.hpp"
#include "file.hpp"
#include "gui/button.hpp"
#include "gui/gui.hpp"
#include "gui/overlays/QuickSetOverlay.hpp"
#include "gui/progressbar.hpp"
#include "parsecfg/m3uparse.hpp"
#include "parsecfg/plsparse.hpp"
#include "player.hpp"

namespace {
constexpr int kVisibleRows = 14;
constexpr s64 kRepeatMs = 500;
constexpr int kSeekStep = 15;
constexpr u32 kGrey = 0xFF938377;
constexpr u32 kBlack = 0xFF000000;
constexpr u32 kWhite = 0xFFFFFFFF;

// Screen state kept for the whole run: the player screen is made once, and
// the screens pushed over it leave the browser where it was.
Thread thread = nullptr;
int window = WINDOW_BROWSER;
// An index into the whole listing, as is seloffs, the entry on the first visible row; their
// difference is the highlighted row.
int cursor = 1;
int seloffs = 0;
std::vector<Button> m_buttons;
std::vector<ProgressBar> m_progressbars;

bool newlyPressed(u32 kDown, u32 key) { return kDown & key; }

// Gives -1 when the length is unknown, the same value update passes to the bar while nothing
// plays. Position 44100 of 176400 gives 25.
int seekPercent() {
    const uint32_t length = PlayerInterface::GetTotalLength();
    if (length == 0) return -1;
    // 64-bit product: a long track's position times 100 overflows 32 bits.
    return static_cast<int>(uint64_t{PlayerInterface::GetCurrentPos()} * 100 / length);
}

// The target can be negative: 15 seconds back from second 5 passes -10 on to SeekSectionTime.
void seekBy(int seconds) {
    PlayerInterface::SeekSectionTime(static_cast<int>(PlayerInterface::GetCurrentTime()) + seconds);
}

// The two halves, 160 wide and 15 high, must match the touch test at the end of update.
void drawTabBar(int active) {
    Gui::DrawSolidRectangle(active == WINDOW_BROWSER ? 0 : 160, 0, 160, 15, kGrey);
    Gui::PrintColor("Browser", 10, 0, 0.5f, 0.5f, active == WINDOW_BROWSER ? kBlack : kWhite);
    Gui::PrintColor("Controls", 170, 0, 0.5f, 0.5f, active == WINDOW_CONTROLS ? kBlack : kWhite);
}
}  // namespace

PlayerMenu::PlayerMenu() : expInst(std::make_unique<Explorer>("sdmc:/")) {
    expInst->ChangeDir("music");
    m_progressbars.emplace_back(40, 160, 240, 10, 0xFF28A402);
    m_buttons.emplace_back(58, 203, 6);
    // The order must follow DrawControls, whose values index this vector. A Button takes its hit
    // area from the sprite sheet when it is built, so Gui::Init has to run before this
    // constructor.
    m_buttons.emplace_back(100, 203, 4);
    m_buttons.emplace_back(145, 203, 2);
    m_buttons.emplace_back(187, 203, 7);
    m_buttons.emplace_back(229, 203, 5);
}

PlayerMenu::~PlayerMenu() {
    exitPlayback();
    // These vectors outlive the object. Without clearing them, a second PlayerMenu would append
    // its widgets behind the old ones, and the fixed indexes would still reach the old set.
    m_progressbars.clear();
    m_buttons.clear();
}

void PlayerMenu::update(touchPosition* touch) {
    const u32 kDown = hidKeysDown();
    const u32 kHeld = hidKeysHeld();
    const bool playing = PlayerInterface::IsPlaying();

    m_progressbars[0].UpdateProgress(playing ? seekPercent() : -1);

    if (newlyPressed(kDown, KEY_SELECT)) addOverlay<QuickSetOverlay>();

    if (kHeld & KEY_X) {
        if (newlyPressed(kDown, KEY_UP | KEY_R) && playing) PlayerInterface::TogglePlayback();
        if (newlyPressed(kDown, KEY_RIGHT) && playing) seekBy(kSeekStep);
        if (newlyPressed(kDown, KEY_LEFT) && playing) seekBy(-kSeekStep);
        if (newlyPressed(kDown, KEY_A)) exitPlayback();
        if (newlyPressed(kDown, KEY_Y)) PlayerInterface::SkipPlayback();
        // While X is held the directions, A, R and the touch screen do nothing else, so a shortcut
        // does not also move the cursor or open a file.
        return;
    }

    if (newlyPressed(kDown, KEY_R) && window == WINDOW_BROWSER) window = WINDOW_CONTROLS;
    if (newlyPressed(kDown, KEY_L) && window == WINDOW_CONTROLS) window = WINDOW_BROWSER;

    if (window == WINDOW_BROWSER) BrowserControls(touch);

    const bool touched = newlyPressed(kDown, KEY_TOUCH);
    if (window == WINDOW_CONTROLS) {
        m_buttons[CON_PLAYPAUSE].SetIcon(PlayerInterface::IsPaused() ? 2 : 3);
        if (touched) {
            // The state is read afresh: a browser action may have changed it.
            if (PlayerInterface::IsPlaying()) {
                // The first button under the touch wins; with no hit the loop ends at 5, which
                // falls to the default case.
                int hit = CON_REWIND;
                while (hit <= CON_FASTFOWARD && !m_buttons[hit].Update(touch->px, touch->py)) hit++;
                switch (hit) {
                case CON_REWIND:
                    seekBy(-kSeekStep);
                    break;
                case CON_STOP:
                    exitPlayback();
                    break;
                case CON_PLAYPAUSE:
                    PlayerInterface::TogglePlayback();
                    break;
                case CON_SKIP:
                    PlayerInterface::SkipPlayback();
                    break;
                case CON_FASTFOWARD:
                    seekBy(kSeekStep);
                    break;
                default:
                    break;
                }
            }
            const int seekto = m_progressbars[0].SeekByClick(touch->px, touch->py);
            if (seekto >= 0) PlayerInterface::SeekSectionPercent(seekto);
        }
    }

    // Tested after the controls, so the touch that switches tabs is still handled by the tab that
    // was showing. The edges are excluded: x = 160 selects neither tab.
    if (touched && touch->py > 0 && touch->py < 15) {
        if (touch->px > 0 && touch->px < 160)
            window = WINDOW_BROWSER;
        else if (touch->px > 160 && touch->px < 320)
            window = WINDOW_CONTROLS;
    }
}

void PlayerMenu::BrowserControls(touchPosition*) {
    // The last frame with a newly pressed key; a held direction repeats
    // every frame once more than 500 ms have passed since then.
    static u64 mill = 0;
    const u32 kDown = hidKeysDown();
    const u32 kHeld = hidKeysHeld();
    const int n = expInst->Size();

    if (newlyPressed(kDown, KEY_A)) {
        if (expInst->IsDir(cursor)) {
            expInst->ChangeTo(cursor);
            cursor = 1;
            seloffs = 0;
        } else {
            changeFile(expInst->GetAbsolutePath(cursor), &App::pInfo);
        }
    }
    if (newlyPressed(kDown, KEY_B)) {
        cursor = 1;
        seloffs = 0;
        expInst->BackDir();
    }

    const bool repeat = static_cast<s64>(osGetTime() - mill) > kRepeatMs;
    // A direction moves one entry or page on the press and then waits. Pressed at 1000 ms and
    // held, it is still at 1500 ms and moves again from 1501 ms, once a frame.
    const auto acts = [&](u32 key) { return (kDown & key) || ((kHeld & key) && repeat); };
    if (acts(KEY_UP)) listUp(cursor, seloffs, n, kVisibleRows);
    if (acts(KEY_DOWN)) listDown(cursor, seloffs, n, kVisibleRows);
    if (acts(KEY_LEFT)) listPageUp(cursor, seloffs, n, kVisibleRows);
    if (acts(KEY_RIGHT)) listPageDown(cursor, seloffs, n, kVisibleRows);

    if (kDown) mill = osGetTime();
}

void PlayerMenu::drawTop() const {
    if (PlayerInterface::IsPlaying()) drawBrowserPlayer(&App::pInfo);
    Gui::DrawBaseGui();
}

void PlayerMenu::drawBottom() const {
    if (window == WINDOW_BROWSER) {
        const int n = expInst->Size();
        // With 20 entries, seloffs 10 and cursor 12, this draws 10 rows and highlights row 2. The
        // list starts at 30, below the tab bar and the path line, and 14 rows of 15 end at 240,
        // the screen's lower edge.
        menuList(cursor - seloffs, std::min(n - seloffs, kVisibleRows), 30);
        Gui::DrawSolidRectangle(0, 15, 320, 15, kGrey);
        PrintDir(expInst->GetCurrentDir().c_str(), 15);
        fblist(n, 30, 15);
    } else {
        for (Button& button : m_buttons) button.Draw();
        m_progressbars[0].Draw();
        const uint32_t length = PlayerInterface::GetTotalLength();
        Gui::Print("Position = " + std::to_string(length) + "/" + std::to_string(PlayerInterface::GetCurrentPos()), 10,
                   20, 0.5f, 0.5f);
        if (length == 0) Gui::Print("Warn: Seeking not avalible for this file.", 10, 40, 0.5f, 0.5f);
    }
    drawTabBar(window);
}

// rows is the size of the whole listing, not the number of visible rows, so it is compared with
// the absolute index.
void PlayerMenu::fblist(int rows, int startpoint, float size) const {
    for (int i = 0; i < kVisibleRows && seloffs + i < rows; i++)
        Gui::PrintColor(expInst->GetEntry(seloffs + i).filename, 8, startpoint + i * size, 0.4f, 0.4f, kBlack);
}

int changeFile(const std::string& filepath, playbackInfo_t* playbackInfo) {
    // The old thread is joined before the record changes, because it was started on such a record
    // and could still be reading it. A null record therefore means stop only.
    if (thread) exitPlayback();
    if (!playbackInfo) return 0;
    playbackInfo->usePlaylist = 0;

    const std::string extension = File::Extension(filepath);
    // Only the first characters are compared, so "m3u8" is taken as "m3u" below. An extension that
    // matches none of the three is played as a track.
    if (extension.compare(0, 4, "json") == 0) {
        std::string url;
        Cfg::ParseNC(filepath, url);
        playbackInfo->filepath = url;
    } else if (extension.compare(0, 3, "pls") == 0) {
        // The playlist cases fill playlistfile and leave filepath as it was; usePlaylist tells the
        // two apart.
        Pls::Parse(filepath, playbackInfo->playlistfile);
        playbackInfo->usePlaylist = 1;
    } else if (extension.compare(0, 3, "m3u") == 0) {
        M3u::Parse(filepath, playbackInfo->playlistfile);
        playbackInfo->usePlaylist = 1;
    } else {
        playbackInfo->filepath = filepath;
    }

    s32 prio = 0;
    svcGetThreadPriority(&prio, CUR_THREAD_HANDLE);
    // Announced before the thread exists and taken back by AbandonPlayback if it cannot be
    // created. The return value is 0 even then.
    PlayerInterface::BeginPlayback();
    // A lower number is a higher priority here, so prio - 1 lets playback run ahead of this
    // thread. It is not detached, so exitPlayback has to join and free it.
    thread = threadCreate(PlayerInterface::ThreadMainFunct, playbackInfo, 32 * 1024, prio - 1, -2, false);
    if (!thread) PlayerInterface::AbandonPlayback();
    return 0;
}

void exitPlayback() {
    PlayerInterface::ExitPlayback();
    // Waits without a time limit, so the caller stands still until the playback thread returns.
    // Only a finished thread can be freed, and the null afterwards tells changeFile that none is
    // left.
    threadJoin(thread, UINT64_MAX);
    threadFree(thread);
    thread = nullptr;
}

void PrintDir(const char* text, int startpoint) { Gui::PrintColor(text, 8, startpoint, 0.4f, 0.4f, kBlack); }

void drawBrowserPlayer(playbackInfo_t* info) {
    // Copies taken under the lock; the playback thread rewrites these.
    std::string title, name, artist;
    {
        // Held only for the three copies, so the playback thread is not kept waiting while the
        // text is drawn.
        auto lock = PlayerInterface::LockInfo();
        title = info->fileMeta.Title;
        name = info->filename;
        artist = info->fileMeta.Artist;
    }
    const std::string decoder = PlayerInterface::GetDecoderName();

    Gui::DrawImage(1, 20, 15);
    if (!decoder.empty()) Gui::Print(decoder, 150, 80, 0.5f, 0.5f);
    if (!title.empty())
        Gui::Print(title, 150, 20, 0.5f, 0.5f);
    else if (!name.empty())
        Gui::Print(name, 150, 20, 0.5f, 0.5f);
    else
        Gui::PrintStatic("TEXT_LOADING_GENERIC", 150, 20, 0.5f, 0.5f);
    if (!artist.empty())
        Gui::Print(artist, 150, 40, 0.5f, 0.5f);
    else
        Gui::PrintStatic("TEXT_LOADING_GENERIC", 150, 40, 0.5f, 0.5f);
}
