// The player screen: a file browser over the SD card and the playback
// controls on the bottom screen, the now-playing view on the top screen.
// It is the one place that starts and stops playback threads.
#pragma once

#include <memory>
#include <string>

#include "explorer.hpp"
#include "gui/menus/menu.hpp"
#include "settings.hpp"

enum {
    WINDOW_MIN = 0,
    WINDOW_BROWSER = 0,
    WINDOW_CONTROLS = 1,
    WINDOW_MAX = 2,
};

enum DrawControls {
    CON_REWIND = 0,
    CON_STOP = 1,
    CON_PLAYPAUSE = 2,
    CON_SKIP = 3,
    CON_FASTFOWARD = 4,
};

class PlayerMenu : public Menu {
public:
    PlayerMenu();
    ~PlayerMenu() override;

    void update(touchPosition* touch) override;
    void drawTop() const override;
    void drawBottom() const override;

    void BrowserControls(touchPosition* touch);
    void fblist(int rows, int startpoint, float size) const;

private:
    std::unique_ptr<Explorer> expInst;
};

// Stops whatever plays, fills the record from the chosen path (a track, a
// playlist or a station file) and starts a new playback thread on it.
int changeFile(const std::string& filepath, playbackInfo_t* playbackInfo);
// Requests the stop and reclaims the playback thread; safe when none runs.
void exitPlayback();
void PrintDir(const char* text, int startpoint);
void drawBrowserPlayer(playbackInfo_t* info);
