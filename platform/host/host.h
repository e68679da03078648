// What the shell's own files share: the input script, the window and audio
// device, and PNG screenshots. The console layer never sees this.
#pragma once

#include "layer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Input scripts (script.cpp) --------------------------------------------
struct ScriptStep {
  enum Kind { Wait, Press, Hold, Touch, Volume, Sleep, Time, Screenshot, Quit } kind;
  uint32_t keys = 0;
  int a = 0, b = 0, c = 0;  // frames, x/y, volume, milliseconds or h/m/s
  std::string name;          // screenshot
  int line = 0;
};

// Parses a whole script. On failure: false and "<label>:<line>: <what>".
bool script_parse(const std::string& text, const std::string& label, std::vector<ScriptStep>* steps,
                  std::string* error);

// What the script does besides producing input frames.
struct ScriptActions {
  virtual void set_volume(int v) = 0;
  virtual void screenshot(const std::string& name) = 0;
  virtual ~ScriptActions() = default;
};

// Plays a parsed script, one input frame per call.
class ScriptRunner {
 public:
  ScriptRunner(std::vector<ScriptStep> steps, ScriptActions* actions);
  // Runs the steps that take no frame; false once the script is over.
  bool settle();
  // The next frame (held keys and touch only); false when the script is over.
  bool next(LayerInputFrame* frame);
  bool quit() const { return quit_; }

 private:
  void enter();  // the step at index_ becomes current
  std::vector<ScriptStep> steps_;
  ScriptActions* actions_;
  size_t index_ = 0;
  bool entered_ = false;
  int frames_left_ = 0;
  bool release_first_ = false;
  uint64_t sleep_until_ = 0;
  bool quit_ = false;
  LayerInputFrame last_ = {};
};

// ---- Window and audio device (window.cpp) --------------------------------
bool window_open(std::string* error);
// After window_open. False, with SDL's reason, when no audio device could be
// opened: the DSP runs on all the same, only nothing is heard.
bool window_audio_open(std::string* error);
// Closes the window and the audio device.
void window_close();
// The keyboard as the buttons, for --help.
extern const char kWindowKeysHelp[];
// Draws the frame on the window unless the window shows that picture already.
void window_present(const uint32_t* top, const uint32_t* bottom);
// Pictures drawn on the window since it opened, and (in *asked, unless null)
// how many of them the window system asked for.
unsigned long window_presents(unsigned long* asked);
// Takes the window's events, draws the picture again where the window system
// lost it, steps *volume by the slider keys and, unless frame is null, reads
// the keys and stylus into the frame; false once the window was closed.
bool window_poll(LayerInputFrame* frame, int* volume);
// The window's display went away; window_poll answers false from then on.
bool window_display_lost();
void window_audio_push(const int16_t* stereo, size_t frames, int volume);

// ---- The two screens as one picture (screenshot.cpp) -----------------------
// 400x480, as the console holds them: the top screen above, the bottom screen
// centred below it, black beside it. The window and screenshots show this.
constexpr int kScreenW = 400, kScreenH = 240, kBottomScreenW = 320;
constexpr int kBottomScreenX = (kScreenW - kBottomScreenW) / 2;
constexpr int kPictureW = kScreenW, kPictureH = 2 * kScreenH;
// Rows of `out` lie `stride` pixels apart.
void screens_compose(const uint32_t* top, const uint32_t* bottom, uint32_t* out, size_t stride);

// ---- Screenshots (screenshot.cpp) -----------------------------------------
// The picture above as PNG.
bool screenshot_write(const std::string& path, const uint32_t* top, const uint32_t* bottom, std::string* error);
