// Input scripts: one command per line, '#' starts a comment, each input
// frame is one hidScanInput. The whole script is checked before the program
// starts, so a typo never shows up half-way through a run.
#include "host.h"

#include "3ds.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <strings.h>

namespace {

struct KeyName {
  const char* name;
  uint32_t bits;
};

// Bare directions are the D-pad; the circle pad and C-stick have their own.
const KeyName kKeys[] = {
    {"A", KEY_A},           {"B", KEY_B},
    {"X", KEY_X},           {"Y", KEY_Y},
    {"L", KEY_L},           {"R", KEY_R},
    {"ZL", KEY_ZL},         {"ZR", KEY_ZR},
    {"START", KEY_START},   {"SELECT", KEY_SELECT},
    {"UP", KEY_DUP},        {"DOWN", KEY_DDOWN},
    {"LEFT", KEY_DLEFT},    {"RIGHT", KEY_DRIGHT},
    {"DUP", KEY_DUP},       {"DDOWN", KEY_DDOWN},
    {"DLEFT", KEY_DLEFT},   {"DRIGHT", KEY_DRIGHT},
    {"CPAD_UP", KEY_CPAD_UP},       {"CPAD_DOWN", KEY_CPAD_DOWN},
    {"CPAD_LEFT", KEY_CPAD_LEFT},   {"CPAD_RIGHT", KEY_CPAD_RIGHT},
    {"CSTICK_UP", KEY_CSTICK_UP},   {"CSTICK_DOWN", KEY_CSTICK_DOWN},
    {"CSTICK_LEFT", KEY_CSTICK_LEFT}, {"CSTICK_RIGHT", KEY_CSTICK_RIGHT},
};

// Splits the word at each '+' and ORs together the bits of the names, matched without regard to
// case: "a+Up" gives KEY_A | KEY_DUP. On failure *bad holds the text to show the user, and *out
// may already hold the keys before it.
bool parse_keys(const std::string& word, uint32_t* out, std::string* bad) {
  *out = 0;
  std::stringstream ss(word);
  std::string part;
  size_t parts = 0;
  while (std::getline(ss, part, '+')) {
    ++parts;
    uint32_t bits = 0;
    for (const KeyName& k : kKeys)
      if (strcasecmp(part.c_str(), k.name) == 0) bits = k.bits;
    // Zero bits mean that no name matched. An empty piece, as in "A++B", has nothing to quote, so
    // the whole word is reported.
    if (!bits) {
      *bad = part.empty() ? word : part;
      return false;
    }
    *out |= bits;
  }
  // getline yields no empty piece after a final '+', so "A+" gets through the loop as plain A and
  // has to be caught here. An empty word gives no pieces, and testing that first keeps back() off
  // an empty string.
  if (parts == 0 || word.back() == '+') {
    *bad = word;
    return false;
  }
  return true;
}

// A whole decimal number in [lo, hi].
bool parse_int(const std::string& word, int lo, int hi, int* out) {
  // Nine digits are at most 999999999, which fits a 32-bit long, so strtol cannot overflow.
  // Leading zeros count towards the nine.
  if (word.empty() || word.size() > 9) return false;
  for (char c : word)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  long v = strtol(word.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

// Fixed width, so "07:05:09" gives a=7, b=5, c=9 while "7:05:09" is refused.
bool parse_time(const std::string& word, ScriptStep* s) {
  if (word.size() != 8 || word[2] != ':' || word[5] != ':') return false;
  return parse_int(word.substr(0, 2), 0, 23, &s->a) && parse_int(word.substr(3, 2), 0, 59, &s->b) &&
         parse_int(word.substr(6, 2), 0, 59, &s->c);
}

bool valid_name(const std::string& n) {
  if (n.empty() || n == "." || n == "..") return false;
  for (char c : n)
    if (c == '/' || c == '\\') return false;
  return true;
}

// Parses one command line into *s; the message on failure.
std::string parse_line(const std::vector<std::string>& w, ScriptStep* s) {
  const std::string& cmd = w[0];
  // w[0] is the command itself, so n arguments make n + 1 words. Each branch tests this before it
  // touches w[1] or w[2].
  auto args = [&](size_t n) { return w.size() == n + 1; };
  std::string bad;
  if (cmd == "wait") {
    s->kind = ScriptStep::Wait;
    if (!args(1) || !parse_int(w[1], 0, 100000000, &s->a)) return "usage: wait FRAMES";
  } else if (cmd == "press") {
    s->kind = ScriptStep::Press;
    if (!args(1)) return "usage: press KEYS";
    if (!parse_keys(w[1], &s->keys, &bad)) return "unknown key '" + bad + "'";
  } else if (cmd == "hold") {
    s->kind = ScriptStep::Hold;
    if (!args(2)) return "usage: hold KEYS FRAMES";
    if (!parse_keys(w[1], &s->keys, &bad)) return "unknown key '" + bad + "'";
    // Zero is refused here, unlike for wait: a hold of no frames could be passed over without its
    // keys ever going down.
    if (!parse_int(w[2], 1, 100000000, &s->a)) return "usage: hold KEYS FRAMES (at least one frame)";
  } else if (cmd == "touch") {
    s->kind = ScriptStep::Touch;
    if (!args(2) || !parse_int(w[1], 0, 319, &s->a) || !parse_int(w[2], 0, 239, &s->b))
      return "usage: touch X Y (0-319, 0-239)";
  } else if (cmd == "volume") {
    s->kind = ScriptStep::Volume;
    if (!args(1) || !parse_int(w[1], 0, 63, &s->a)) return "usage: volume 0-63";
  } else if (cmd == "sleep") {
    s->kind = ScriptStep::Sleep;
    if (!args(1) || !parse_int(w[1], 0, 100000000, &s->a)) return "usage: sleep MILLISECONDS";
  } else if (cmd == "time") {
    s->kind = ScriptStep::Time;
    if (!args(1) || !parse_time(w[1], s)) return "usage: time HH:MM:SS";
  } else if (cmd == "screenshot") {
    s->kind = ScriptStep::Screenshot;
    if (!args(1) || !valid_name(w[1])) return "usage: screenshot NAME (a file name without '/')";
    s->name = w[1];
  } else if (cmd == "quit") {
    s->kind = ScriptStep::Quit;
    if (!args(0)) return "usage: quit";
  } else {
    return "unknown command '" + cmd + "'";
  }
  return "";
}

}  // namespace

bool script_parse(const std::string& text, const std::string& label, std::vector<ScriptStep>* steps,
                  std::string* error) {
  // After a failure *steps still holds the lines parsed before the bad one.
  steps->clear();
  std::stringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::stringstream ws(line);
    std::vector<std::string> words;
    for (std::string w; ws >> w;) words.push_back(w);
    if (words.empty()) continue;
    ScriptStep s;
    s.line = number;
    std::string why = parse_line(words, &s);
    if (!why.empty()) {
      *error = label + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    steps->push_back(s);
  }
  return true;
}

// The actions object is not owned and must outlive the runner.
ScriptRunner::ScriptRunner(std::vector<ScriptStep> steps, ScriptActions* actions)
    : steps_(std::move(steps)), actions_(actions) {}

// Runs once per step. Volume, time, screenshot and quit take effect right here and leave
// frames_left_ at 0, so settle() moves past them in the same call.
void ScriptRunner::enter() {
  const ScriptStep& s = steps_[index_];
  entered_ = true;
  frames_left_ = 0;
  release_first_ = false;
  switch (s.kind) {
    case ScriptStep::Wait:
      frames_left_ = s.a;
      break;
    case ScriptStep::Press:
    case ScriptStep::Hold:
      frames_left_ = s.kind == ScriptStep::Hold ? s.a : 1;
      // A key still down from the frame before would not read as pressed.
      release_first_ = (last_.held & s.keys) != 0;
      break;
    case ScriptStep::Touch:
      frames_left_ = 1;
      release_first_ = last_.touching;
      break;
    case ScriptStep::Sleep:
      sleep_until_ = layer_clock_ns() + uint64_t(s.a) * 1000000ull;
      break;
    case ScriptStep::Volume:
      actions_->set_volume(s.a);
      break;
    case ScriptStep::Time:
      layer_clock_set_time_of_day(s.a, s.b, s.c);
      break;
    case ScriptStep::Screenshot:
      actions_->screenshot(s.name);
      break;
    case ScriptStep::Quit:
      quit_ = true;
      break;
  }
}

// On true, index_ stands at a step that still needs a frame. entered_ keeps a repeated call from
// starting that step again. After a quit the loop ends, so later steps never run.
bool ScriptRunner::settle() {
  while (!quit_ && index_ < steps_.size()) {
    if (!entered_) enter();
    const ScriptStep& s = steps_[index_];
    // Sleep is over by the layer clock, however many frames that takes; other steps end once their
    // frames and any release frame are spent.
    bool done = s.kind == ScriptStep::Sleep ? layer_clock_ns() >= sleep_until_ : frames_left_ == 0 && !release_first_;
    if (!done) return true;
    ++index_;
    entered_ = false;
  }
  return false;
}

bool ScriptRunner::next(LayerInputFrame* frame) {
  if (!settle()) return false;
  const ScriptStep& s = steps_[index_];
  LayerInputFrame f = {};
  // The release frame goes out with nothing held or touched and is not taken from frames_left_, so
  // a hold keeps its full length.
  if (release_first_) {
    release_first_ = false;
  } else if (s.kind != ScriptStep::Sleep) {
    --frames_left_;
    if (s.kind == ScriptStep::Press || s.kind == ScriptStep::Hold) f.held = s.keys;
    if (s.kind == ScriptStep::Touch) {
      f.touching = true;
      f.touch_x = uint16_t(s.a);
      f.touch_y = uint16_t(s.b);
    }
  }
  // Only these four fields are written; anything else in the caller's frame stays as it was.
  frame->held = f.held;
  frame->touching = f.touching;
  frame->touch_x = f.touch_x;
  frame->touch_y = f.touch_y;
  // enter() compares the next step with this frame. An empty one from a wait or sleep clears it,
  // so "press A", "wait 1", "press A" needs no extra release.
  last_ = f;
  return true;
}
