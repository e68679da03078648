#include "gui/menus/SelectFileMenu.hpp"

#include <algorithm>

#include "gui/gui.hpp"
#include "player.hpp"

namespace {
constexpr int kVisibleRows = 15;
constexpr s64 kRepeatMs = 500;
constexpr u32 kBlack = 0xFF000000;

// Navigation state of every chooser of the run: a reopened chooser starts
// where the last one was left.
int cursor = 1;
int seloffs = 0;
u64 mill = 0;  // the last frame with a newly pressed key, for the repeat
}  // namespace

SelectFileMenu::SelectFileMenu(std::string* path) : filepath(path), expInst(std::make_unique<Explorer>("")) {
    expInst->SetExtFilter("cfg");
    const size_t slash = path->rfind('/');
    const std::string startDir = slash == std::string::npos ? "" : path->substr(0, slash + 1);
    const int res = expInst->ChangeDir(startDir);
    if (res == EXPATH_NOEXIST || res == EXPATH_EMPTY) {
        expInst->GotoRoot();
        expInst->ChangeDir("/");
    }
}

void SelectFileMenu::update(touchPosition*) {
    const u32 kDown = hidKeysDown();
    const u32 kHeld = hidKeysHeld();
    const u64 now = osGetTime();
    const bool repeat = static_cast<s64>(now - mill) > kRepeatMs;
    // Only the process-wide reference is updated, so it may happen before
    // the chooser possibly closes itself below.
    if (kDown) mill = now;

    if (kDown & KEY_X) {
        Gui::BackMenu();  // this screen is gone now
        return;
    }
    if ((kDown & KEY_A) && cursor >= 0 && cursor < expInst->Size()) {
        const DirEntry entry = expInst->GetEntry(cursor);
        if (entry.directory) {
            expInst->ChangeTo(cursor);
            cursor = 1;
            seloffs = 0;
        } else {
            // The playback thread reads the patch-set path when a MIDI track starts.
            const std::string chosen = expInst->GetCurrentDir() + entry.filename;
            {
                auto lock = PlayerInterface::LockInfo();
                *filepath = chosen;
            }
            Gui::BackMenu();  // this screen is gone now
            return;
        }
    }
    if (kDown & KEY_B) {
        cursor = 1;
        seloffs = 0;
        if (expInst->BackDir() == EXPATH_EXIT) {
            Gui::BackMenu();  // this screen is gone now
            return;
        }
    }

    const auto acts = [&](u32 key) { return (kDown & key) || ((kHeld & key) && repeat); };
    const int n = expInst->Size();
    if (acts(KEY_UP)) listUp(cursor, seloffs, n, kVisibleRows);
    if (acts(KEY_DOWN)) listDown(cursor, seloffs, n, kVisibleRows);
    if (acts(KEY_LEFT)) listPageUp(cursor, seloffs, n, kVisibleRows);
    if (acts(KEY_RIGHT)) listPageDown(cursor, seloffs, n, kVisibleRows);
}

void SelectFileMenu::drawTop() const {
    Gui::Print("Select a config file.", 20, 40, 0.5f, 0.5f);
    Gui::Print("Press <X> to exit.", 20, 60, 0.5f, 0.5f);
    Gui::Print("Filter: *.cfg.", 20, 80, 0.5f, 0.5f);
}

void SelectFileMenu::drawBottom() const {
    const int rows = std::min(expInst->Size() - seloffs, kVisibleRows);
    menuList(cursor - seloffs, rows, 15);
    Gui::DrawSolidRectangle(0, 0, 400, 15, 0xFF938377);
    Gui::PrintColor(expInst->GetCurrentDir(), 8, 0, 0.4f, 0.4f, kBlack);
    fblist(rows, seloffs, 0.4f);
}

void SelectFileMenu::fblist(int rows, int startpoint, float size) const {
    for (int i = 0; i < rows; i++)
        Gui::PrintColor(expInst->GetEntry(startpoint + i).filename, 8, 15 + 15 * i, size, size, kBlack);
}
