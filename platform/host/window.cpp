// The window: both screens as on the console (top above, bottom centred
// below), the keyboard as the buttons, the mouse as the stylus on the bottom
// screen, and the audio device, fed from the reserve in audio.h. Every SDL
// call is host work, outside the console's file system.
#include "audio.h"
#include "host.h"
#include "ndsp_hooks.h"

#include "3ds.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <alsa/asoundlib.h>
#include <atomic>
#include <memory>
#include <vector>

namespace {

constexpr int kScale = 2;
// What most devices run at, so that the server converts nothing; SDL tells
// the rate it got when the device has another.
constexpr int kDeviceRate = 48000;
// About 21 ms a period. A sound server may keep no more than one period of
// ours, so this is what covers SDL's audio thread being late; half of it
// left gaps through a real server on a busy machine.
constexpr int kDevicePeriod = 1024;

SDL_Window* window = nullptr;
SDL_Renderer* renderer = nullptr;
SDL_Texture* texture = nullptr;
SDL_AudioDeviceID audio = 0;
// Filled by the DSP thread, drained by SDL's audio thread, both under the
// device's lock.
std::unique_ptr<AudioReserve> reserve;
uint32_t held_keys = 0;
// Keys pressed since the last frame was read, so that one pressed and let go
// again in between (a quick tap, or a frame that came late) is still held
// for one frame.
uint32_t pressed_since_frame = 0;
// The picture the window shows, composed, and the next one composed beside
// it. Drawing a picture costs the host far more than the program's frame
// (software GL on a machine without drivers, a remote display), so the
// window draws only a picture that differs from the one it shows, and
// again when the window system lost what it showed.
std::vector<uint32_t> picture, incoming;
// Read by tests from threads of their own.
std::atomic<unsigned long> presents{0}, presents_asked{0};
// The X server went away under the window (it ended, or its connection
// broke). Xlib's own answer is to end the process on the spot, with the
// program's threads still running and nothing on the card closed.
std::atomic<bool> display_lost{false};

struct KeyBinding {
  SDL_Keycode key;
  uint32_t bits;
};

// The screens name the buttons ("Press A to continue", "Press <X> to
// exit."), so the letter keys are the buttons of the same name, by the
// key's label rather than its place. Documented in README.md ("Desktop
// shell") and in the shell's --help.
const KeyBinding kBindings[] = {
    {SDLK_a, KEY_A},          {SDLK_b, KEY_B},          {SDLK_x, KEY_X},
    {SDLK_y, KEY_Y},          {SDLK_q, KEY_L},          {SDLK_w, KEY_R},
    {SDLK_1, KEY_ZL},         {SDLK_2, KEY_ZR},         {SDLK_RETURN, KEY_START},
    {SDLK_BACKSPACE, KEY_SELECT}, {SDLK_UP, KEY_DUP},   {SDLK_DOWN, KEY_DDOWN},
    {SDLK_LEFT, KEY_DLEFT},   {SDLK_RIGHT, KEY_DRIGHT}, {SDLK_i, KEY_CPAD_UP},
    {SDLK_k, KEY_CPAD_DOWN},  {SDLK_j, KEY_CPAD_LEFT},  {SDLK_l, KEY_CPAD_RIGHT},
    {SDLK_t, KEY_CSTICK_UP},  {SDLK_g, KEY_CSTICK_DOWN}, {SDLK_f, KEY_CSTICK_LEFT},
    {SDLK_h, KEY_CSTICK_RIGHT},
};

// Xlib reports the broken connection and then calls the exit handler; the
// shell says it in one line instead, and the program closes in its order.
int quiet_x_io_error(Display*) { return 0; }
void on_display_lost(Display*, void*) { display_lost = true; }

// ALSA reports every card and name it probes and fails on to stderr; the
// shell says in one line what became of the audio device instead.
void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

void audio_pull(void*, Uint8* stream, int bytes) {
  reserve->pull(reinterpret_cast<float*>(stream), bytes / int(2 * sizeof(float)));
}

uint32_t bits_of(SDL_Keycode k) {
  for (const KeyBinding& b : kBindings)
    if (b.key == k) return b.bits;
  return 0;
}

// Events after which the window no longer shows its picture: it was mapped,
// uncovered, resized or brought back.
bool asks_for_picture(const SDL_Event& e) {
  if (e.type != SDL_WINDOWEVENT) return false;
  switch (e.window.event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_MAXIMIZED:
      return true;
    default:
      return false;
  }
}

// Puts the picture on the window.
void show() {
  SDL_UpdateTexture(texture, nullptr, picture.data(), kPictureW * int(sizeof(uint32_t)));
  SDL_RenderClear(renderer);
  SDL_RenderCopy(renderer, texture, nullptr, nullptr);
  SDL_RenderPresent(renderer);
  ++presents;
}

}  // namespace

// What kBindings and window_poll do, in words.
const char kWindowKeysHelp[] =
    "window keys: A B X Y the buttons of the same name, arrow keys the D-pad,\n"
    "  Enter START, Backspace SELECT, Q L, W R, 1 ZL, 2 ZR,\n"
    "  I J K L the circle pad (up left down right), T F G H the C-stick,\n"
    "  - and = the volume slider, the mouse's left button the stylus\n";

bool window_open(std::string* error) {
  LayerHostScope host;
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    *error = std::string("cannot start SDL: ") + SDL_GetError();
    return false;
  }
  window = SDL_CreateWindow("Orvanta", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kPictureW * kScale,
                            kPictureH * kScale, SDL_WINDOW_RESIZABLE);
  renderer = window ? SDL_CreateRenderer(window, -1, 0) : nullptr;
  texture = renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING,
                                         kPictureW, kPictureH)
                     : nullptr;
  if (!texture) {
    *error = std::string("cannot open the window: ") + SDL_GetError();
    window_close();
    return false;
  }
  SDL_RenderSetLogicalSize(renderer, kPictureW, kPictureH);
  display_lost = false;
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (SDL_GetWindowWMInfo(window, &wm) && wm.subsystem == SDL_SYSWM_X11) {
    XSetIOErrorHandler(quiet_x_io_error);
    XSetIOErrorExitHandler(wm.info.x11.display, on_display_lost, nullptr);
  }
  // Black until the first frame, as the console's screens are.
  picture.assign(size_t(kPictureW) * kPictureH, 0xFF000000u);
  incoming.assign(picture.size(), 0);
  presents = 0;
  presents_asked = 0;
  return true;
}

bool window_audio_open(std::string* error) {
  LayerHostScope host;
  snd_lib_error_set_handler(alsa_quiet);
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    *error = SDL_GetError();
    return false;
  }
  SDL_AudioSpec want = {}, have = {};
  want.freq = kDeviceRate;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = kDevicePeriod;
  want.callback = audio_pull;
  // The reserve converts from the DSP's rate to the device's own, with the
  // correction that keeps it steady; SDL converts the format only if it must.
  audio = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (!audio) {
    *error = SDL_GetError();
    return false;
  }
  reserve.reset(new AudioReserve(NDSP_OUTPUT_RATE, have.freq, have.samples));
  SDL_PauseAudioDevice(audio, 0);
  return true;
}

void window_close() {
  LayerHostScope host;
  if (audio) SDL_CloseAudioDevice(audio);
  reserve.reset();
  // Taking the window down talks to the X server; with the server gone,
  // Xlib would end the process at the first word (SDL holds connections of
  // its own that have no handler of ours). The process is ending: leave it.
  const bool lost = display_lost;
  if (texture && !lost) SDL_DestroyTexture(texture);
  if (renderer && !lost) SDL_DestroyRenderer(renderer);
  if (window && !lost) SDL_DestroyWindow(window);
  audio = 0;
  texture = nullptr;
  renderer = nullptr;
  window = nullptr;
  held_keys = 0;
  pressed_since_frame = 0;
  std::vector<uint32_t>().swap(picture);
  std::vector<uint32_t>().swap(incoming);
  if (!lost) SDL_Quit();
}

void window_present(const uint32_t* top, const uint32_t* bottom) {
  if (!texture || display_lost) return;
  LayerHostScope host;
  screens_compose(top, bottom, incoming.data(), kPictureW);
  if (incoming == picture) return;
  picture.swap(incoming);
  show();
}

bool window_display_lost() { return display_lost; }

unsigned long window_presents(unsigned long* asked) {
  if (asked) *asked = presents_asked;
  return presents;
}

bool window_poll(LayerInputFrame* frame, int* volume) {
  if (!window) return false;
  LayerHostScope host;
  bool open = true;
  bool lost_picture = false;
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    if (e.type == SDL_QUIT) open = false;
    lost_picture |= asks_for_picture(e);
    if ((e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) && !e.key.repeat) {
      SDL_Keycode k = e.key.keysym.sym;
      if (e.type == SDL_KEYDOWN && (k == SDLK_MINUS || k == SDLK_EQUALS || k == SDLK_PLUS)) {
        *volume += k == SDLK_MINUS ? -4 : 4;
        *volume = *volume < 0 ? 0 : *volume > 63 ? 63 : *volume;
      }
      uint32_t bits = bits_of(k);
      if (e.type == SDL_KEYDOWN) pressed_since_frame |= bits;
      held_keys = e.type == SDL_KEYDOWN ? held_keys | bits : held_keys & ~bits;
    }
  }
  if (display_lost) return false;
  // However many such events came since the last look, one drawing answers them.
  if (lost_picture) {
    show();
    ++presents_asked;
  }
  if (!frame) return open;
  frame->held = held_keys | pressed_since_frame;
  pressed_since_frame = 0;
  int mx, my;
  uint32_t buttons = SDL_GetMouseState(&mx, &my);
  float lx = 0, ly = 0;
  // Window coordinates to the logical 400x480 picture.
  SDL_RenderWindowToLogical(renderer, mx, my, &lx, &ly);
  int bx = int(lx) - kBottomScreenX, by = int(ly) - kScreenH;
  frame->touching = (buttons & SDL_BUTTON_LMASK) && bx >= 0 && bx < kBottomScreenW && by >= 0 && by < kScreenH;
  if (frame->touching) {
    frame->touch_x = uint16_t(bx);
    frame->touch_y = uint16_t(by);
  }
  return open;
}

void window_audio_push(const int16_t* stereo, size_t frames, int volume) {
  if (!audio) return;
  LayerHostScope host;
  SDL_LockAudioDevice(audio);
  reserve->push(stereo, frames, float(volume) / 63);
  SDL_UnlockAudioDevice(audio);
}
