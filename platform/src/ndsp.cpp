// DSP audio: a service thread runs DSP frames of 160 output frames at the
// console's output rate, paced by the console clock. Each frame every
// unpaused channel takes samples from its queue of wave buffers, resampled
// to the output rate, the channels are mixed, the result goes to the shell
// (and the capture file), and the frame callback runs once.
#include <3ds.h>

#include "layer.h"
#include "linear.h"
#include "ndsp_hooks.h"
#include "resample.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kOutRate = NDSP_OUTPUT_RATE;
constexpr int kFrame = NDSP_FRAME_SAMPLES;
constexpr int kChannels = 24;
constexpr uint16_t kDefaultFormat = NDSP_FORMAT_MONO_PCM16;

struct Channel {
  ndspInterpType interp = NDSP_INTERP_POLYPHASE;
  float rate = float(kOutRate);
  uint16_t format = kDefaultFormat;
  float mix[12] = {};
  bool paused = false;

  ndspWaveBuf* head = nullptr;
  ndspWaveBuf* tail = nullptr;
  uint32_t pos = 0;              // next frame of the head buffer
  const void* view = nullptr;    // the DSP's copy of the head buffer's samples
  bool view_known = false;
  bool active = false;           // has had buffers since the last reset
  bool warned = false;           // said once that a buffer was unreadable
  uint64_t consumed = 0;
  Resampler rs;

  // Channel 0 only: one tap file per set-up after a reset.
  bool setup_seen = false;
  SNDFILE* tap = nullptr;
  std::vector<int16_t> tap_frames;  // consumed in the frame being run

  int channels() const { return NDSP_CHANNELS(format) == 2 ? 2 : 1; }
  bool pcm8() const { return ((format >> 2) & 3) == NDSP_ENCODING_PCM8; }
};

struct Dsp {
  std::mutex lock;
  bool running = false;
  bool manual = false;
  std::thread thread;
  std::atomic<bool> quit{false};
  ndspCallback callback = nullptr;
  void* callback_data = nullptr;
  ndspOutputMode mode = NDSP_OUTPUT_STEREO;
  Channel ch[kChannels];
  uint64_t underruns = 0;
  uint64_t frames = 0;

  bool outputs_given = false;
  std::string given_capture, given_tap;
  SNDFILE* capture = nullptr;
  std::string tap_dir;
  unsigned tap_index = 0;

  bool keep = false;
  std::vector<int16_t> kept;
};

Dsp& dsp() {
  static Dsp d;
  return d;
}

Channel* channel(int id) { return id >= 0 && id < kChannels ? &dsp().ch[id] : nullptr; }

void set_status(ndspWaveBuf* b, u32 status) { __atomic_store_n(&b->status, status, __ATOMIC_RELEASE); }

// Our own output files are host work, also when a console thread gets here.
SNDFILE* open_wav(const std::string& path, int rate, int channels) {
  LayerHostScope host;
  SF_INFO info = {};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) std::fprintf(stderr, "ndsp: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
  return f;
}

void close_wav(SNDFILE*& f) {
  if (!f) return;
  LayerHostScope host;
  sf_close(f);
  f = nullptr;
}

void open_tap(Dsp& d, Channel& c) {
  char name[32];
  std::snprintf(name, sizeof name, "/tap-%03u.wav", d.tap_index++);
  c.tap = open_wav(d.tap_dir + name, int(std::lround(c.rate)), c.channels());
  c.setup_seen = false;
}

// A set-up of channel 0 after a reset gets its own tap, made once the rate
// and format are final: at the first consumed frame or, for a set-up that
// played nothing, at the next reset.
void note_setup(Dsp& d, int id) {
  if (id == 0 && !d.tap_dir.empty() && !d.ch[0].tap) d.ch[0].setup_seen = true;
}

void finish_tap(Dsp& d, Channel& c) {
  if (c.setup_seen) open_tap(d, c);
  close_wav(c.tap);
}

void reconfigure(Channel& c) {
  c.rs.configure(c.rate, kOutRate, ResampleKind(c.interp), c.channels());
}

// A set-up call changed the channel's interpolation, rate or format.
void set_up(Dsp& d, int id) {
  reconfigure(d.ch[id]);
  note_setup(d, id);
}

// Lets go of the queue without touching the buffers, which may be gone
// already when the service starts or stops.
void forget_queue(Channel& c) {
  c.head = c.tail = nullptr;
  c.view_known = false;
  c.pos = 0;
}

void drop_queue(Channel& c) {
  // Done is the engine's cue to reuse a buffer: read its link first.
  for (ndspWaveBuf* b = c.head; b;) {
    ndspWaveBuf* next = b->next;
    set_status(b, NDSP_WBUF_DONE);
    b = next;
  }
  forget_queue(c);
}

// Polyphase, unit rate, mono PCM16, full volume front left and right.
void set_defaults(Channel& c) {
  c.interp = NDSP_INTERP_POLYPHASE;
  c.rate = float(kOutRate);
  c.format = kDefaultFormat;
  std::fill(std::begin(c.mix), std::end(c.mix), 0.0f);
  c.mix[0] = c.mix[1] = 1.0f;
  reconfigure(c);
}

void reset_channel(Dsp& d, int id) {
  Channel& c = d.ch[id];
  drop_queue(c);
  if (id == 0) finish_tap(d, c);
  set_defaults(c);
  c.paused = false;
  c.active = false;
  c.warned = false;
  c.consumed = 0;
  c.rs.clear();
}

// The head buffer is finished: hand it back and move on.
void retire_head(Channel& c) {
  ndspWaveBuf* b = c.head;
  c.head = b->next;
  if (!c.head) c.tail = nullptr;
  set_status(b, NDSP_WBUF_DONE);
  c.view_known = false;
}

// The next input frame of the channel, as the DSP sees memory. Caller holds
// the linear memory lock.
bool pull_frame(Dsp& d, int id, float* out) {
  Channel& c = d.ch[id];
  for (;;) {
    ndspWaveBuf* b = c.head;
    if (!b) return false;
    if (b->status == NDSP_WBUF_QUEUED) {
      set_status(b, NDSP_WBUF_PLAYING);
      c.pos = b->offset;
    }
    if (c.pos >= b->nsamples) {
      retire_head(c);
      continue;
    }
    const int n = c.channels();
    if (!c.view_known) {
      size_t bytes = size_t(b->nsamples) * n * (c.pcm8() ? 1 : 2);
      c.view = b->data_vaddr ? linear_dsp_view(b->data_vaddr, bytes) : nullptr;
      c.view_known = true;
      if (!c.view && !c.warned) {
        std::fprintf(stderr, "ndsp: channel %d: wave buffer outside linear memory, played as silence\n", id);
        c.warned = true;
      }
    }
    int16_t s[2] = {0, 0};
    if (c.view) {
      for (int k = 0; k < n; ++k) {
        size_t i = size_t(c.pos) * n + k;
        s[k] = c.pcm8() ? int16_t(static_cast<const int8_t*>(c.view)[i] * 256)
                        : static_cast<const int16_t*>(c.view)[i];
      }
    }
    if (id == 0 && (c.tap || c.setup_seen)) c.tap_frames.insert(c.tap_frames.end(), s, s + n);
    out[0] = s[0];
    out[1] = s[n - 1];
    ++c.pos;
    ++c.consumed;
    if (c.pos >= b->nsamples) retire_head(c);
    return true;
  }
}

int16_t to_s16(float v) {
  long r = std::lrint(v);
  return int16_t(std::clamp(r, -32768L, 32767L));
}

// One DSP frame into out (interleaved stereo). Caller holds d.lock.
void run_frame(Dsp& d, int16_t* out) {
  float mixed[kFrame * 2] = {};
  float buf[kFrame * 2];
  bool underrun = false;
  linear_dsp_lock();
  for (int id = 0; id < kChannels; ++id) {
    Channel& c = d.ch[id];
    if (c.paused || (!c.head && !c.active)) continue;
    // Looked up afresh each frame: a block freed since is then never read.
    c.view_known = false;
    int got = c.rs.run(buf, kFrame, [&](float* f) { return pull_frame(d, id, f); });
    if (got < kFrame && c.active) underrun = true;
    const int n = c.rs.channels;
    for (int i = 0; i < got; ++i) {
      mixed[2 * i] += buf[i * n] * c.mix[0];
      mixed[2 * i + 1] += buf[i * n + n - 1] * c.mix[1];
    }
  }
  linear_dsp_unlock();
  if (underrun) ++d.underruns;

  Channel& c0 = d.ch[0];
  if (!c0.tap_frames.empty()) {
    if (c0.setup_seen) open_tap(d, c0);
    if (c0.tap) sf_writef_short(c0.tap, c0.tap_frames.data(), sf_count_t(c0.tap_frames.size() / c0.channels()));
    c0.tap_frames.clear();
  }

  for (int i = 0; i < kFrame; ++i) {
    float l = mixed[2 * i], r = mixed[2 * i + 1];
    if (d.mode == NDSP_OUTPUT_MONO) l = r = 0.5f * (l + r);
    out[2 * i] = to_s16(l);
    out[2 * i + 1] = to_s16(r);
  }
  ++d.frames;
  if (d.capture) sf_writef_short(d.capture, out, kFrame);
  if (d.keep) d.kept.insert(d.kept.end(), out, out + 2 * kFrame);
}

// Runs one frame and then the callback, outside the lock: the callback may
// wake threads that go straight back into channel calls.
void frame_and_callback(Dsp& d, bool to_shell) {
  int16_t out[kFrame * 2];
  ndspCallback cb;
  void* data;
  {
    std::lock_guard<std::mutex> g(d.lock);
    run_frame(d, out);
    cb = d.callback;
    data = d.callback_data;
  }
  if (to_shell) shell_audio_push(out, kFrame);
  if (cb) cb(data);
}

// On the simulated clock the service is never late (time waits for it), so
// it never runs missed frames back to back.
void service(uint64_t start_ns, LayerClockThread* clock) {
  layer_clock_thread_adopt(clock);
  Dsp& d = dsp();
  const bool to_shell = !shell_headless();
  for (uint64_t k = 0; !d.quit.load(); ++k) {
    uint64_t due = start_ns + uint64_t(double(k) * kFrame * 1e9 / kOutRate);
    if (layer_clock_wait_for(&d, due, "the DSP's next frame", [&d] { return d.quit.load(); })) break;
    frame_and_callback(d, to_shell);
  }
  layer_clock_thread_end(clock);
}

}  // namespace

extern "C" Result ndspInit(void) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  if (d.running) return 0;
  if (shell_no_dsp()) return ORV_RES_NO_DSP;
  const char* capture = d.outputs_given ? d.given_capture.c_str() : shell_capture_path();
  const char* tap = d.outputs_given ? d.given_tap.c_str() : shell_tap_dir();
  d.outputs_given = false;
  d.tap_dir = tap ? tap : "";
  d.tap_index = 0;
  // The WAV header holds a whole rate: 32728 stands for the DSP's 32728.498.
  d.capture = capture && *capture ? open_wav(capture, int(kOutRate), 2) : nullptr;
  for (int id = 0; id < kChannels; ++id) {
    forget_queue(d.ch[id]);
    reset_channel(d, id);
  }
  d.callback = nullptr;
  d.callback_data = nullptr;
  d.mode = NDSP_OUTPUT_STEREO;
  d.underruns = 0;
  d.frames = 0;
  d.running = true;
  d.quit = false;
  if (!d.manual) d.thread = std::thread(service, layer_clock_ns(), layer_clock_thread_new("DSP service"));
  return 0;
}

extern "C" void ndspExit(void) {
  Dsp& d = dsp();
  {
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.running) return;
    d.quit = true;
  }
  // The service leaves its wait for the next frame at once: on the
  // simulated clock that frame would never come while this thread runs.
  layer_clock_signal(&d, INT_MAX, nullptr, nullptr);
  if (d.thread.joinable()) d.thread.join();
  std::lock_guard<std::mutex> g(d.lock);
  for (int id = 0; id < kChannels; ++id) forget_queue(d.ch[id]);
  finish_tap(d, d.ch[0]);
  close_wav(d.capture);
  d.running = false;
  std::fprintf(stderr, "ndsp: %llu underrun%s\n", (unsigned long long)d.underruns, d.underruns == 1 ? "" : "s");
}

extern "C" void ndspSetOutputMode(ndspOutputMode mode) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  d.mode = mode;
}

extern "C" void ndspSetCallback(ndspCallback callback, void* data) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  d.callback = callback;
  d.callback_data = data;
}

extern "C" void ndspChnReset(int id) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  if (channel(id)) reset_channel(d, id);
}

extern "C" void ndspChnSetInterp(int id, ndspInterpType type) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  Channel* c = channel(id);
  if (!c) return;
  c->interp = type;
  set_up(d, id);
}

extern "C" void ndspChnSetRate(int id, float rate) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  Channel* c = channel(id);
  if (!c || !(rate > 0)) return;
  c->rate = rate;
  set_up(d, id);
}

extern "C" void ndspChnSetFormat(int id, u16 format) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  Channel* c = channel(id);
  if (!c) return;
  u32 encoding = (format >> 2) & 3;
  if (encoding != NDSP_ENCODING_PCM8 && encoding != NDSP_ENCODING_PCM16) {
    std::fprintf(stderr, "ndsp: channel %d: only PCM8 and PCM16 are supported\n", id);
    return;
  }
  c->format = format;
  set_up(d, id);
}

extern "C" bool ndspChnIsPaused(int id) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  Channel* c = channel(id);
  return c && c->paused;
}

extern "C" void ndspChnSetPaused(int id, bool paused) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  Channel* c = channel(id);
  if (c) c->paused = paused;
}

extern "C" void ndspChnWaveBufAdd(int id, ndspWaveBuf* buf) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  Channel* c = channel(id);
  if (!c || !buf) return;
  // Queuing a buffer twice would tie the queue into a loop.
  for (ndspWaveBuf* b = c->head; b; b = b->next)
    if (b == buf) return;
  buf->next = nullptr;
  set_status(buf, NDSP_WBUF_QUEUED);
  if (c->tail)
    c->tail->next = buf;
  else
    c->head = buf;
  c->tail = buf;
  c->active = true;
  note_setup(d, id);
}

// ---- Test hooks -----------------------------------------------------------

extern "C" void ndsp_hooks_set_manual(bool manual) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  d.manual = manual;
}

extern "C" void ndsp_hooks_step(unsigned n) {
  Dsp& d = dsp();
  {
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.running || d.thread.joinable()) return;
  }
  for (unsigned i = 0; i < n; ++i) frame_and_callback(d, false);
}

extern "C" void ndsp_hooks_set_outputs(const char* capture_path, const char* tap_dir) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  d.outputs_given = true;
  d.given_capture = capture_path ? capture_path : "";
  d.given_tap = tap_dir ? tap_dir : "";
}

extern "C" bool ndsp_hooks_channel(int id, NdspChannelInfo* info) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  Channel* c = channel(id);
  if (!c || !info) return false;
  info->queued = 0;
  for (ndspWaveBuf* b = c->head; b; b = b->next) ++info->queued;
  info->head = c->head;
  info->rate = c->rate;
  info->format = c->format;
  info->interp = c->interp;
  info->paused = c->paused;
  info->consumed = c->consumed;
  return true;
}

extern "C" u64 ndsp_hooks_underruns(void) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  return d.underruns;
}

extern "C" u64 ndsp_hooks_frames(void) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  return d.frames;
}

extern "C" void ndsp_hooks_keep_output(bool keep) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  d.keep = keep;
  d.kept.clear();
}

extern "C" size_t ndsp_hooks_kept_output(s16* out, size_t max_frames) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  size_t frames = d.kept.size() / 2;
  if (out) std::copy_n(d.kept.begin(), 2 * std::min(frames, max_frames), out);
  return frames;
}
