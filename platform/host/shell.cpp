// The desktop shell's state and its side of the console layer: options,
// where input frames come from (window, input script or the test queue),
// the last presented frame, and running the console program.
#include "shell.h"

#include "host.h"
#include "linear.h"
#include "shell_hooks.h"

#include "3ds.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace {

// 400 x 240 = 96000 and 320 x 240 = 76800 pixels. shell_present copies this many words from each
// pointer it is given, so a caller's buffers must hold at least that.
constexpr int kTopPixels = kScreenW * kScreenH, kBottomPixels = kBottomScreenW * kScreenH;

// The defaults are what shell_hook_reset restores, so they are the settings in-process tests run
// with. parse_options starts from them too, but turns headless off first.
struct Options {
  std::string sd, romfs, script, screenshots = ".", capture, tap, ca_file;
  bool headless = true, no_dsp = false;
  double speed = 1.0;
  bool speed_given = false;
  // The simulated clock; the shell's own default (for in-process tests) is
  // the host clock, the command line's is the simulated one when headless.
  bool simulated = false;
  std::string clock;  // as given by --clock, "" when not
  int language = CFG_LANGUAGE_EN;
  int volume = 63;
  bool help = false;  // --help: the usage, and nothing run
};

// The lock guards the script, the queue and the last frames. quit and volume are atomic because
// the hooks and poll_window touch them without the lock.
struct Shell : ScriptActions {
  std::mutex lock;
  Options opt;
  std::unique_ptr<ScriptRunner> script;
  std::deque<LayerInputFrame> queue;
  bool window = false;
  bool window_closed = false;
  // The window's events were taken for an input frame since the applet
  // loop last asked whether to go on.
  bool window_polled = false;
  std::atomic<bool> quit{false};
  std::atomic<int> volume{63};
  // Keeps the text alive behind the pointer that shell_hook_run_script returns; the next script
  // that fails to parse replaces it.
  std::string hook_error;
  uint32_t last_top[kTopPixels];
  uint32_t last_bottom[kBottomPixels];
  unsigned long presented = 0;
  uint64_t frame_serial = 0;  // never reset: a reset to black is a new frame too

  void set_volume(int v) override { volume = v; }
  void screenshot(const std::string& name) override;
  void clear_frames() {
    for (uint32_t& p : last_top) p = 0xFF000000u;
    for (uint32_t& p : last_bottom) p = 0xFF000000u;
    presented = 0;
    ++frame_serial;
  }
};

// Built once, on first use, and held by a bare pointer, so no destructor runs at exit and a thread
// still going then finds the shell intact.
Shell& shell() {
  static Shell* s = [] {
    Shell* n = new Shell;
    n->clear_frames();
    return n;
  }();
  return *s;
}

// Runs from the script runner, under the shell's lock.
void Shell::screenshot(const std::string& name) {
  // Takes no lock itself: the caller holds it already, and std::mutex locked twice by one thread
  // would hang. With the default folder, the name "menu" gives "./menu.png".
  std::string path = opt.screenshots + "/" + name + ".png";
  std::string error;
  if (!screenshot_write(path, last_top, last_bottom, &error)) fprintf(stderr, "orvanta: screenshot: %s\n", error.c_str());
}

void usage(FILE* to) {
  fprintf(to,
          "usage: orvanta [options]; an option's value may also follow it as --option=VALUE\n"
          "  --sd DIR            SD card root (default: the demo card, %s)\n"
          "  --romfs DIR         read-only image (default: the build's, %s)\n"
          "  --headless          no window and no audio device\n"
          "  --script FILE       input script; when it ends the application is closed\n"
          "  --clock KIND        headless console clock: simulated (the default: time\n"
          "                      moves only when every console thread waits) or host\n"
          "  --speed N           host time x N (headless); alone it picks the host clock,\n"
          "                      with --clock simulated it paces waits on the network\n"
          "  --screenshots DIR   where the script's screenshot writes PNGs (default: the\n"
          "                      current folder)\n"
          "  --capture FILE      write the mixed DSP output as WAV\n"
          "  --tap DIR           write what channel 0 consumed, per set-up, as WAV\n"
          "  --language N        console system language (0-11; default 1, English)\n"
          "  --volume V          initial volume slider (0-63; default 63, full)\n"
          "  --ca-file FILE      extra trusted root certificates for HTTPS\n"
          "  --no-dsp            DSP firmware missing\n"
          "%s",
          ORVANTA_DEFAULT_SD, ORVANTA_DEFAULT_ROMFS, kWindowKeysHelp);
}

// The whole text must be a number: "63x" stops at the x and fails, and an empty text, which strtod
// reads as 0, is refused by the first test. The range test is negated so that NaN, for which both
// comparisons are false, fails too. *out changes only on success.
bool parse_number(const char* s, double lo, double hi, double* out) {
  char* end = nullptr;
  double v = strtod(s, &end);
  if (!*s || *end || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// Fills o from argv; false after printing what is wrong.
bool parse_options(int argc, char** argv, Options* o) {
  o->headless = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // "--option=value" is "--option value" in one word.
    std::string inline_value;
    // rfind at position 0 asks whether the word starts with "--". The first "=" splits it, so
    // "--sd=/a=b" is the option --sd with the value "/a=b".
    const size_t eq = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
    const bool has_inline = eq != std::string::npos;
    if (has_inline) {
      inline_value = a.substr(eq + 1);
      a.resize(eq);
    }
    // Takes the inline value, or else the next word, and steps i past it. An inline value lives
    // only until the end of this turn of the loop, so callers must copy what *out points at before
    // then. "--sd=" is refused, while a separate empty word is accepted and means the default.
    auto value = [&](const char** out) {
      if (has_inline ? inline_value.empty() : i + 1 >= argc) {
        fprintf(stderr, "orvanta: %s needs a value\n", a.c_str());
        return false;
      }
      *out = has_inline ? inline_value.c_str() : argv[++i];
      return true;
    };
    const char* v = nullptr;
    double n = 0;
    const bool flag = a == "--headless" || a == "--no-dsp" || a == "--help" || a == "-h";
    if (flag && has_inline) {
      fprintf(stderr, "orvanta: %s takes no value\n", a.c_str());
      return false;
    }
    if (a == "--headless") {
      o->headless = true;
    } else if (a == "--no-dsp") {
      o->no_dsp = true;
    } else if (a == "--help" || a == "-h") {
      // Returns at once: later options are not read and the checks after the loop do not run. A
      // wrong option before this one has already failed.
      o->help = true;
      return true;
    } else if (a == "--sd" || a == "--romfs" || a == "--script" || a == "--screenshots" || a == "--capture" ||
               a == "--tap" || a == "--ca-file" || a == "--clock") {
      if (!value(&v)) return false;
      // The last branch catches whatever is not named before it, so an option added to the
      // condition above also needs its own branch here, or its value lands in ca_file.
      std::string* field = a == "--sd" ? &o->sd : a == "--romfs" ? &o->romfs : a == "--script" ? &o->script
                           : a == "--screenshots" ? &o->screenshots : a == "--capture" ? &o->capture
                           : a == "--tap" ? &o->tap : a == "--clock" ? &o->clock : &o->ca_file;
      *field = v;
    } else if (a == "--speed") {
      if (!value(&v)) return false;
      if (!parse_number(v, 0.001, 100000, &n)) {
        fprintf(stderr, "orvanta: --speed wants a positive factor, not '%s'\n", v);
        return false;
      }
      o->speed = n;
      o->speed_given = true;
    } else if (a == "--language" || a == "--volume") {
      if (!value(&v)) return false;
      bool lang = a == "--language";
      // The range is tested first, so int(n) is only taken of a small number. 5.5 passes the range
      // and fails here because int(5.5) is 5.
      if (!parse_number(v, 0, lang ? 11 : 63, &n) || n != int(n)) {
        fprintf(stderr, "orvanta: %s wants a whole number from 0 to %d, not '%s'\n", a.c_str(), lang ? 11 : 63, v);
        return false;
      }
      (lang ? o->language : o->volume) = int(n);
    } else {
      fprintf(stderr, "orvanta: unknown option '%s'\n", argv[i]);
      usage(stderr);
      return false;
    }
  }
  for (const std::string* dir : {&o->sd, &o->romfs}) {
    struct stat st;
    if (!dir->empty() && (stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      fprintf(stderr, "orvanta: %s: %s is not a folder\n", dir == &o->sd ? "--sd" : "--romfs", dir->c_str());
      return false;
    }
  }
  if (o->clock != "" && o->clock != "simulated" && o->clock != "host") {
    fprintf(stderr, "orvanta: --clock wants simulated or host, not '%s'\n", o->clock.c_str());
    return false;
  }
  // Tested after the loop so that the order of options does not matter: "--speed 2 --headless" is
  // as good as the reverse. speed_given is needed because "--speed 1" equals the default.
  if ((o->speed_given || !o->clock.empty()) && !o->headless) {
    fprintf(stderr, "orvanta: %s only works with --headless (a window runs in real time)\n",
            o->speed_given ? "--speed" : "--clock");
    return false;
  }
  // --headless alone gives the simulated clock, --headless --speed 2 the host clock, and
  // --headless --speed 2 --clock simulated the simulated one again. With a window this is false.
  o->simulated = o->headless && (o->clock.empty() ? !o->speed_given : o->clock == "simulated");
  return true;
}

bool load_script(const std::string& path, std::vector<ScriptStep>* steps) {
  std::ifstream in(path);
  if (!in) {
    fprintf(stderr, "orvanta: cannot read the script %s\n", path.c_str());
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  // The path serves as the label, so an error reads as path, line and reason.
  if (!script_parse(text.str(), path, steps, &error)) {
    fprintf(stderr, "orvanta: script error: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Ctrl-C in the terminal: the process ends with the status a shell expects
// of an interrupted command, after the program's own orderly close.
volatile sig_atomic_t interrupted = 0;
// SIGINT is 2, so the status is 130.
constexpr int kInterruptedStatus = 128 + SIGINT;

// Both signals ask for an orderly close, but only SIGINT is noted: after SIGTERM the exit status
// is the program's own.
void on_signal(int sig) {
  if (sig == SIGINT) interrupted = 1;
  layer_apt_request_close();
}

// Applies the options to the console layer.
void apply(Shell& s) {
  // shell_hook_reset runs this as well, to put the defaults back after a run; a setting not passed
  // on here would carry over into the next one. An empty folder goes on as nullptr.
  layer_fs_set_sd_root(s.opt.sd.empty() ? nullptr : s.opt.sd.c_str());
  layer_fs_set_romfs_dir(s.opt.romfs.empty() ? nullptr : s.opt.romfs.c_str());
  layer_clock_set_speed(s.opt.speed);
  layer_clock_set_simulated(s.opt.simulated);
  s.volume = s.opt.volume;
}

// Takes the window's events into f (unless null) and the volume slider;
// notes a closed window.
void poll_window(Shell& s, LayerInputFrame* f) {
  if (!s.window) return;
  // window_poll steps a plain int, so the atomic volume is copied out and back. window_closed is
  // only set here, never cleared, and so holds until the next reset.
  int vol = s.volume;
  if (!window_poll(f, &vol)) s.window_closed = true;
  s.volume = vol;
  s.window_polled = f != nullptr;
}

}  // namespace

// ---- The layer's side --------------------------------------------------

extern "C" LayerInputFrame shell_next_input(void) {
  Shell& s = shell();
  LayerInputFrame f = {};
  // Polled even when a script or the queue supplies the frame, so closing the window and the
  // slider keys still work. The window's own keys count only when there is neither script nor
  // queued frame.
  poll_window(s, &f);
  std::lock_guard<std::mutex> g(s.lock);
  if (s.script) {
    if (!s.script->next(&f)) {
      f = {};
      s.quit = true;
    }
  } else if (!s.queue.empty()) {
    f = s.queue.front();
    s.queue.pop_front();
  }
  // Set last, over whatever the source put there: a queued frame's own volume and quit have no
  // effect.
  f.volume = uint8_t(s.volume.load());
  f.quit = s.quit || s.window_closed;
  return f;
}

extern "C" bool shell_running(void) {
  Shell& s = shell();
  // A loop that reads input every turn has just taken the window's events;
  // asking the window system again each turn would cost as much once more.
  if (!s.window_polled) poll_window(s, nullptr);
  // Cleared on each call, so a loop that stops reading input has its window events taken here from
  // the next turn on. Polling with a null frame leaves the flag false.
  s.window_polled = false;
  std::lock_guard<std::mutex> g(s.lock);
  // Lets steps that need no frame run here, so a script that has nothing else left ends the loop
  // without another input read.
  if (s.script && !s.script->settle()) s.quit = true;
  return !s.quit && !s.window_closed;
}

extern "C" void shell_present(const uint32_t* top, const uint32_t* bottom) {
  Shell& s = shell();
  {
    // Pictures and serial change under one lock, so whoever sees the new serial finds the new
    // frame in place. The window is drawn from the caller's buffers after the lock is released, so
    // input does not wait for drawing.
    std::lock_guard<std::mutex> g(s.lock);
    memcpy(s.last_top, top, sizeof s.last_top);
    memcpy(s.last_bottom, bottom, sizeof s.last_bottom);
    ++s.presented;
    ++s.frame_serial;
  }
  if (s.window) window_present(top, bottom);
}

extern "C" uint64_t shell_frame_serial(void) {
  Shell& s = shell();
  std::lock_guard<std::mutex> g(s.lock);
  return s.frame_serial;
}

extern "C" void shell_audio_push(const int16_t* stereo, size_t frames) {
  Shell& s = shell();
  if (s.window) window_audio_push(stereo, frames, s.volume);
}

// Goes by whether a window is really open, not by the option, so it is also true before
// window_open succeeds and after the window is closed.
extern "C" bool shell_headless(void) { return !shell().window; }
extern "C" int shell_language(void) { return shell().opt.language; }
extern "C" int shell_volume(void) { return shell().volume; }
extern "C" bool shell_no_dsp(void) { return shell().opt.no_dsp; }

namespace {
// The pointer leads into the options' own string, and holds only until a reset or a new run
// assigns them again.
const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }
}  // namespace

extern "C" const char* shell_ca_file(void) { return or_null(shell().opt.ca_file); }
extern "C" const char* shell_capture_path(void) { return or_null(shell().opt.capture); }
extern "C" const char* shell_tap_dir(void) { return or_null(shell().opt.tap); }

// ---- Running the program -------------------------------------------------

extern "C" int orvanta_shell_run(int argc, char** argv, int (*console_main)(int, char**)) {
  shell_hook_reset();
  Shell& s = shell();
  Options opt;
  // Parsed into a local copy, so a bad command line leaves the shell at its defaults. Status 2
  // stands for a start refused over options, script or a missing display, 1 for a window that
  // fails to open.
  if (!parse_options(argc, argv, &opt)) return 2;
  if (opt.help) {
    usage(stdout);
    return 0;
  }
  std::vector<ScriptStep> steps;
  if (!opt.script.empty() && !load_script(opt.script, &steps)) return 2;
  if (!opt.headless) {
    const char* x = getenv("DISPLAY");
    const char* w = getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!w || !*w)) {
      fprintf(stderr,
              "orvanta: no display to open a window on. Run headless instead:\n"
              "  orvanta --headless --script FILE [--screenshots DIR] [--speed N]\n");
      return 2;
    }
  }
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.opt = opt;
    if (!opt.script.empty()) s.script.reset(new ScriptRunner(std::move(steps), &s));
  }
  apply(s);
  if (!opt.headless) {
    std::string error;
    if (!window_open(&error)) {
      fprintf(stderr, "orvanta: %s (try --headless)\n", error.c_str());
      return 1;
    }
    // Set only once the window is open, since the layer's functions call into the window whenever
    // this is true. Missing audio does not stop the run.
    s.window = true;
    if (!window_audio_open(&error))
      fprintf(stderr, "orvanta: no audio device could be opened (%s); playing on silently, --capture and --tap still work\n",
              error.c_str());
  }
  interrupted = 0;
  struct sigaction sa = {};
  struct sigaction old_int, old_term;
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESETHAND;  // a second signal ends a program that does not close
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);

  // The program reads no command line.
  char* program_argv[] = {argv[0], nullptr};
  // The host's time spent reading options and the script is no console
  // time: display refreshes and DSP frames then line up the same every run.
  layer_clock_restart();
  layer_console_thread_enter(layer_clock_thread_new("main"));
  int rc = console_main(1, program_argv);
  layer_console_thread_leave();
  // DSP memory the program did not give back, for the same report as the
  // DSP's underruns.
  std::fprintf(stderr, "linear: %zu bytes in use at exit\n", linear_bytes_in_use());

  // The earlier handlers come back before the window closes, so a signal from here on no longer
  // reaches on_signal.
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  bool display_lost = false;
  if (s.window) {
    display_lost = window_display_lost();
    window_close();
    s.window = false;
  }
  // A lost display outranks both the interrupt status and the program's own result.
  if (display_lost) {
    fprintf(stderr, "orvanta: the connection to the display was lost; the player closed\n");
    return 1;
  }
  return interrupted ? kInterruptedStatus : rc;
}

// ---- Test hooks -----------------------------------------------------------

extern "C" void shell_hook_reset(void) {
  Shell& s = shell();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.opt = Options();
    s.script.reset();
    s.queue.clear();
    s.quit = false;
    s.window_closed = false;
    s.window_polled = false;
    s.clear_frames();
  }
  // Brings the volume back to 63 from the fresh options. It runs after the block above because it
  // reads them.
  apply(s);
  layer_thread_mark_console(false);
  layer_apt_reset();
  layer_hid_reset();
  layer_romfs_reset();
  layer_gfx_reset();
}

// Each queued frame answers one shell_next_input call, in order, and only while no script is
// loaded.
extern "C" void shell_hook_queue_input(LayerInputFrame frame) {
  Shell& s = shell();
  std::lock_guard<std::mutex> g(s.lock);
  s.queue.push_back(frame);
}

extern "C" const char* shell_hook_run_script(const char* text) {
  Shell& s = shell();
  std::vector<ScriptStep> steps;
  std::string error;
  std::lock_guard<std::mutex> g(s.lock);
  // A null text counts as an empty script. On failure the script already loaded stays; on success
  // the new one replaces it, even halfway through.
  if (!script_parse(text ? text : "", "script", &steps, &error)) {
    s.hook_error = error;
    return s.hook_error.c_str();
  }
  s.script.reset(new ScriptRunner(std::move(steps), &s));
  return nullptr;
}

extern "C" void shell_hook_set_language(int language) { shell().opt.language = language; }
// Changes the live slider only, not the initial volume in the options; the language above is
// changed in the options themselves. A reset undoes both.
extern "C" void shell_hook_set_volume(int volume) { shell().volume = volume; }
extern "C" void shell_hook_quit(void) { shell().quit = true; }

extern "C" void shell_hook_set_screenshot_dir(const char* dir) {
  Shell& s = shell();
  std::lock_guard<std::mutex> g(s.lock);
  s.opt.screenshots = dir ? dir : ".";
}

// Points at the shell's live picture, not a copy: the next present or reset changes what the
// caller sees through it.
extern "C" const uint32_t* shell_hook_last_top(void) { return shell().last_top; }
extern "C" const uint32_t* shell_hook_last_bottom(void) { return shell().last_bottom; }
extern "C" unsigned long shell_hook_presented(void) { return shell().presented; }
extern "C" unsigned long shell_hook_window_presents(unsigned long* asked) { return window_presents(asked); }
