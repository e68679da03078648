// DSP audio: a service thread runs DSP frames of 160 output frames at the
// console's output rate, paced by the console clock. Each frame every
// unpaused channel takes samples from its queue of wave buffers, resampled
// to the output rate, the channels are mixed, the result goes to the shell
// (and the capture file), and the frame callback runs once.
//
// A frame takes its samples and moves the buffers' statuses under the DSP
// lock, copying from linear memory under that memory's own lock; it
// resamples and mixes holding neither, and writes the tap and the capture
// holding only the lock of those files, so the program's channel calls and
// flushes never wait for the mix or for our output files. A reset or exit
// takes the file lock first, so it closes a tap only after every frame
// taken before it was written.
//
// On the host clock the service thread can wake late. It then runs the
// frames it missed, but never consumes a buffer sooner after it was queued
// than the console would have: a buffer queued at console time q is first
// read by a frame due at or after q, and the frame that reads it for the
// j-th time after that is due j frames later. Frames that take only from
// buffers queued long enough ago (or nothing) still catch up at once, so no
// console time is lost; the program's refills get the time the console
// would have given them. On time, and on a clock that never lets the thread
// fall behind, the rule never holds a frame back.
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
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr double kOutRate = NDSP_OUTPUT_RATE;
constexpr int kFrame = NDSP_FRAME_SAMPLES;
constexpr int kChannels = 24;
constexpr uint16_t kDefaultFormat = NDSP_FORMAT_MONO_PCM16;
// One frame lasts kFrame / 32728.498 s, that is kFrameNsNum / kFrameNsDen
// ns exactly; frame times are worked out in integers from these, so that
// frame_due and first_frame_at are exact inverses at any frame count.
constexpr uint64_t kFrameNsNum = uint64_t(kFrame) * 1000000000000ull;
constexpr uint64_t kFrameNsDen = 32728498;
static_assert(kFrameNsDen == uint64_t(kOutRate * 1000 + 0.5), "the output rate in thousandths of a hertz");

// Channel 0's tap for the current set-up: none, one to open at the first
// consumed frame (or at the next reset, for a set-up that played nothing),
// or one opened.
enum class Tap { kNone, kWaiting, kOpen };

struct Channel {
  // Set by the program's calls; read and written under the DSP lock.
  ndspInterpType interp = NDSP_INTERP_POLYPHASE;
  float rate = float(kOutRate);
  uint16_t format = kDefaultFormat;
  float mix[12] = {};
  bool paused = false;

  ndspWaveBuf* head = nullptr;
  ndspWaveBuf* tail = nullptr;
  std::deque<uint64_t> queued_at;  // console time each queued buffer was added, the head's first
  uint32_t pos = 0;                // next frame of the head buffer
  unsigned head_frames = 0;        // frames that have read from the head buffer
  bool active = false;             // has had buffers since the last reset
  // Frames that ran short since the queue last emptied. They count as
  // underruns only once more audio follows: a gap heard inside playback,
  // not the channel running out at the end of what it was given.
  uint64_t starved = 0;
  bool warned = false;             // said once that a buffer was unreadable
  uint64_t consumed = 0;
  unsigned setups = 0;             // changes of interpolation, rate or format
  bool restart = false;            // reset since the last frame that ran it

  // Channel 0 only; the frames consumed since the tap was last written.
  Tap tap = Tap::kNone;
  int tap_channels = 1;
  std::vector<int16_t> tap_frames;

  // The frame being run: only the thread that runs frames (one at a time)
  // touches these, the resampler among them, so it can mix without a lock.
  Resampler rs;
  unsigned setups_applied = 0;
  bool mixing = false;
  size_t taken = 0;                // input frames in `input`
  std::vector<int16_t> input;
  float gain[2] = {};

  int channels() const { return NDSP_CHANNELS(format) == 2 ? 2 : 1; }
  bool pcm8() const { return ((format >> 2) & 3) == NDSP_ENCODING_PCM8; }
};

// What becomes of the tap file: decided under the DSP lock, done under the
// file lock alone, in this order.
struct TapWork {
  std::string open_path;  // a new tap to open first
  int rate = 0, channels = 1;
  std::vector<int16_t> frames;
  bool close = false;
};

struct Dsp {
  std::mutex lock;  // the channels, the callback and the counters
  std::mutex io;    // the tap and capture files; taken before `lock`
  bool running = false;
  bool manual = false;
  std::thread thread;
  std::atomic<bool> quit{false};
  uint64_t start_ns = 0;  // console time of frame 0
  ndspCallback callback = nullptr;
  void* callback_data = nullptr;
  ndspOutputMode mode = NDSP_OUTPUT_STEREO;
  Channel ch[kChannels];
  uint64_t underruns = 0;
  uint64_t frames = 0;

  bool outputs_given = false;
  std::string given_capture, given_tap;
  SNDFILE* capture = nullptr;
  SNDFILE* tap_file = nullptr;
  std::string tap_dir;
  unsigned tap_index = 0;
  TapWork frame_tap;  // the frame thread's, kept to reuse its memory

  void (*probe)(void*) = nullptr;
  void* probe_data = nullptr;

  bool keep = false;
  std::vector<int16_t> kept;
};

Dsp& dsp() {
  static Dsp d;
  return d;
}

Channel* channel(int id) { return id >= 0 && id < kChannels ? &dsp().ch[id] : nullptr; }

void set_status(ndspWaveBuf* b, u32 status) { __atomic_store_n(&b->status, status, __ATOMIC_RELEASE); }

uint64_t frame_due(uint64_t start_ns, uint64_t k) {
  return start_ns + uint64_t((unsigned __int128)k * kFrameNsNum / kFrameNsDen);
}

// The first frame due at or after console time t.
uint64_t first_frame_at(uint64_t start_ns, uint64_t t) {
  if (t <= start_ns) return 0;
  const unsigned __int128 scaled = (unsigned __int128)(t - start_ns) * kFrameNsDen;
  return uint64_t((scaled + kFrameNsNum - 1) / kFrameNsNum);
}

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

// A set-up of channel 0 after a reset gets its own tap, made once the rate
// and format are final: at the first consumed frame or, for a set-up that
// played nothing, at the next reset.
void note_setup(Dsp& d, int id) {
  if (id == 0 && !d.tap_dir.empty() && d.ch[0].tap == Tap::kNone) d.ch[0].tap = Tap::kWaiting;
}

// Hands the tap's pending frames to `w`, with the opening of the set-up's
// tap before them and, when `closing`, the closing after. Caller holds d.lock.
void take_tap_work(Dsp& d, bool closing, TapWork& w) {
  Channel& c = d.ch[0];
  w.open_path.clear();
  w.close = closing;
  if (c.tap == Tap::kWaiting && (closing || !c.tap_frames.empty())) {
    char name[32];
    std::snprintf(name, sizeof name, "/tap-%03u.wav", d.tap_index++);
    w.open_path = d.tap_dir + name;
    w.rate = int(std::lround(c.rate));
    c.tap_channels = c.channels();
    c.tap = Tap::kOpen;
  }
  w.channels = c.tap_channels;
  w.frames.swap(c.tap_frames);
  c.tap_frames.clear();
  if (closing) c.tap = Tap::kNone;
}

// Caller holds d.io.
void do_tap_work(Dsp& d, TapWork& w) {
  if (!w.open_path.empty()) d.tap_file = open_wav(w.open_path, w.rate, w.channels);
  if (d.tap_file && !w.frames.empty())
    sf_writef_short(d.tap_file, w.frames.data(), sf_count_t(w.frames.size() / size_t(w.channels)));
  w.frames.clear();
  if (w.close) close_wav(d.tap_file);
}

// A set-up call changed the channel's interpolation, rate or format; the
// resampler follows at the channel's next frame.
void set_up(Dsp& d, int id) {
  ++d.ch[id].setups;
  note_setup(d, id);
}

// Lets go of the queue without touching the buffers, which may be gone
// already when the service starts or stops.
void forget_queue(Channel& c) {
  c.head = c.tail = nullptr;
  c.queued_at.clear();
  c.head_frames = 0;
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
  ++c.setups;
}

// Caller holds d.lock.
void reset_channel(Dsp& d, int id) {
  Channel& c = d.ch[id];
  drop_queue(c);
  set_defaults(c);
  c.paused = false;
  c.active = false;
  c.starved = 0;
  c.warned = false;
  c.consumed = 0;
  c.restart = true;
}

// Resets channel id; channel 0 closes its tap whole, after every frame
// taken before.
void reset_and_close(Dsp& d, int id) {
  std::lock_guard<std::mutex> io(d.io);
  TapWork w;
  {
    std::lock_guard<std::mutex> g(d.lock);
    // The tap closes with the set-up's own rate and format.
    if (id == 0) take_tap_work(d, true, w);
    reset_channel(d, id);
  }
  do_tap_work(d, w);
}

// The head buffer is finished: hand it back and move on.
void retire_head(Channel& c) {
  ndspWaveBuf* b = c.head;
  c.head = b->next;
  if (!c.head) c.tail = nullptr;
  c.queued_at.pop_front();
  c.head_frames = 0;
  set_status(b, NDSP_WBUF_DONE);
}

// k sample frames of b from the head position, as the DSP sees memory, to
// out; silence for a buffer outside linear memory.
void read_samples(int id, Channel& c, const ndspWaveBuf* b, size_t k, int16_t* out) {
  const size_t n = size_t(c.channels()), width = c.pcm8() ? 1 : 2;
  if (b->data_vaddr &&
      linear_dsp_read(b->data_vaddr, b->nsamples * n * width, c.pos * n * width, k * n * width, out)) {
    // PCM8 lands in the first half: widen from the end so nothing unread is overwritten.
    const int8_t* s8 = reinterpret_cast<const int8_t*>(out);
    if (width == 1)
      for (size_t i = k * n; i-- > 0;) out[i] = int16_t(s8[i] * 256);
    return;
  }
  std::fill(out, out + k * n, int16_t(0));
  if (!c.warned) {
    std::fprintf(stderr, "ndsp: channel %d: wave buffer outside linear memory, played as silence\n", id);
    c.warned = true;
  }
}

// Takes up to `want` input frames from the channel's queue into its input,
// moving the statuses queued -> playing -> done as they are consumed.
// Caller holds d.lock.
size_t take_samples(int id, Channel& c, size_t want) {
  const size_t n = size_t(c.channels());
  c.input.resize(want * n);
  size_t got = 0;
  bool read_head = false;
  while (got < want && c.head) {
    ndspWaveBuf* b = c.head;
    if (b->status == NDSP_WBUF_QUEUED) {
      set_status(b, NDSP_WBUF_PLAYING);
      c.pos = b->offset;
    }
    if (c.pos >= b->nsamples) {
      retire_head(c);
      continue;
    }
    const size_t k = std::min<size_t>(want - got, b->nsamples - c.pos);
    read_samples(id, c, b, k, &c.input[got * n]);
    c.pos += uint32_t(k);
    got += k;
    read_head = c.pos < b->nsamples;
    if (!read_head) retire_head(c);
  }
  if (read_head) ++c.head_frames;
  c.consumed += got;
  return got;
}

// The frame's share of one channel: its settings, and its samples from the
// queue. Caller holds d.lock.
void take_input(Dsp& d, int id) {
  Channel& c = d.ch[id];
  c.mixing = !c.paused && (c.head || c.active);
  if (!c.mixing) return;
  if (c.setups_applied != c.setups) {
    c.rs.configure(c.rate, kOutRate, ResampleKind(c.interp), c.channels());
    c.setups_applied = c.setups;
  }
  if (c.restart) {
    c.rs.clear();
    c.restart = false;
  }
  c.gain[0] = c.mix[0];
  c.gain[1] = c.mix[1];
  const uint64_t need = c.rs.input_needed(kFrame);
  c.taken = take_samples(id, c, need);
  if (id == 0 && c.tap != Tap::kNone)
    c.tap_frames.insert(c.tap_frames.end(), c.input.begin(), c.input.begin() + c.taken * size_t(c.channels()));
  if (c.taken < need && c.active) ++c.starved;
}

// Resamples what the channel took and adds it to the mix (interleaved
// stereo). Frame thread only, no lock.
void mix_channel(Channel& c, float* mixed) {
  float buf[kFrame * 2];
  const int n = c.rs.channels;
  size_t next = 0;
  const int got = c.rs.run(buf, kFrame, [&](float* f) {
    if (next == c.taken) return false;
    const int16_t* s = &c.input[n * next++];
    f[0] = s[0];
    f[1] = s[n - 1];
    return true;
  });
  for (int i = 0; i < got; ++i) {
    mixed[2 * i] += buf[i * n] * c.gain[0];
    mixed[2 * i + 1] += buf[i * n + n - 1] * c.gain[1];
  }
}

int16_t to_s16(float v) {
  long r = std::lrint(v);
  return int16_t(std::clamp(r, -32768L, 32767L));
}

// Runs one frame and then the callback. Only the taking of samples and the
// counting hold the DSP lock; the callback runs outside every lock, as it
// may wake threads that go straight back into channel calls.
void frame_and_callback(Dsp& d, bool to_shell) {
  bool mono;
  {
    std::lock_guard<std::mutex> g(d.lock);
    for (int id = 0; id < kChannels; ++id) take_input(d, id);
    mono = d.mode == NDSP_OUTPUT_MONO;
  }
  float mixed[kFrame * 2] = {};
  for (Channel& c : d.ch)
    if (c.mixing) mix_channel(c, mixed);
  int16_t out[kFrame * 2];
  for (int i = 0; i < kFrame; ++i) {
    float l = mixed[2 * i], r = mixed[2 * i + 1];
    if (mono) l = r = 0.5f * (l + r);
    out[2 * i] = to_s16(l);
    out[2 * i + 1] = to_s16(r);
  }

  ndspCallback cb;
  void* data;
  {
    std::lock_guard<std::mutex> io(d.io);
    void (*probe)(void*);
    void* probe_data;
    {
      std::lock_guard<std::mutex> g(d.lock);
      ++d.frames;
      if (d.keep) d.kept.insert(d.kept.end(), out, out + 2 * kFrame);
      take_tap_work(d, false, d.frame_tap);
      cb = d.callback;
      data = d.callback_data;
      probe = d.probe;
      probe_data = d.probe_data;
    }
    if (probe) probe(probe_data);
    do_tap_work(d, d.frame_tap);
    if (d.capture) sf_writef_short(d.capture, out, kFrame);
  }
  if (to_shell) shell_audio_push(out, kFrame);
  if (cb) cb(data);
}

// The first frame the console could run a channel's next frame in: the
// latest, over the buffers that frame will read, of the frame due at or
// after the buffer was queued plus the frames that read it already.
// Caller holds d.lock; frame thread only (it reads the resampler).
uint64_t earliest_frame(const Dsp& d, const Channel& c) {
  uint64_t m = 0;
  uint64_t left = c.rs.input_needed(kFrame);
  auto at = c.queued_at.begin();
  for (const ndspWaveBuf* b = c.head; b && left > 0; b = b->next, ++at) {
    const bool head = b == c.head;
    m = std::max(m, first_frame_at(d.start_ns, *at) + (head ? c.head_frames : 0));
    const uint32_t from = head && b->status == NDSP_WBUF_PLAYING ? c.pos : b->offset;
    left -= std::min<uint64_t>(left, b->nsamples > from ? b->nsamples - from : 0);
  }
  return m;
}

// Holds frame k back, while its thread is late on the host clock, until the
// console could have run it for every buffer it reads. False once the
// service is to quit: ndspExit's signal ends this wait too.
bool pace_late_frame(Dsp& d, uint64_t k) {
  for (;;) {
    uint64_t m = 0;
    {
      std::lock_guard<std::mutex> g(d.lock);
      for (const Channel& c : d.ch)
        if (!c.paused && c.head) m = std::max(m, earliest_frame(d, c));
    }
    const uint64_t due = frame_due(d.start_ns, m);
    if (m <= k || layer_clock_ns() >= due) return true;
    if (layer_clock_wait_for(&d, due, "the DSP's pacing of a late frame", [&d] { return d.quit.load(); }))
      return false;
  }
}

// On the simulated clock the service is never late (time waits for it), so
// it never runs missed frames back to back; on the host clock a late frame
// is paced instead.
void service(LayerClockThread* clock) {
  layer_clock_thread_adopt(clock);
  Dsp& d = dsp();
  const bool to_shell = !shell_headless();
  for (uint64_t k = 0; !d.quit.load(); ++k) {
    if (layer_clock_wait_for(&d, frame_due(d.start_ns, k), "the DSP's next frame", [&d] { return d.quit.load(); }))
      break;
    if (!pace_late_frame(d, k)) break;
    frame_and_callback(d, to_shell);
  }
  layer_clock_thread_end(clock);
}

}  // namespace

extern "C" u64 ndsp_hooks_frame_due(u64 k) { return frame_due(dsp().start_ns, k); }
extern "C" u64 ndsp_hooks_first_frame_at(u64 ns) { return first_frame_at(dsp().start_ns, ns); }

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
  d.start_ns = layer_clock_ns();
  if (!d.manual) {
    // The service counts as running from here, so time cannot jump past its
    // first frame; a thread that cannot start must not count for good.
    LayerClockThread* clock = layer_clock_thread_new("DSP service");
    try {
      d.thread = std::thread(service, clock);
    } catch (const std::system_error&) {
      layer_clock_thread_end(clock);
      close_wav(d.capture);
      d.running = false;
      return ORV_RES_FAILURE;
    }
  }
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
  std::lock_guard<std::mutex> io(d.io);
  std::lock_guard<std::mutex> g(d.lock);
  for (int id = 0; id < kChannels; ++id) forget_queue(d.ch[id]);
  TapWork w;
  take_tap_work(d, true, w);
  do_tap_work(d, w);
  close_wav(d.capture);
  d.running = false;
  std::fprintf(stderr, "ndsp: %llu underrun%s in %llu frames\n", (unsigned long long)d.underruns,
               d.underruns == 1 ? "" : "s", (unsigned long long)d.frames);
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
  if (channel(id)) reset_and_close(dsp(), id);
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
  const uint64_t now = layer_clock_ns();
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
  c->queued_at.push_back(now);
  c->active = true;
  d.underruns += c->starved;
  c->starved = 0;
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

extern "C" void ndsp_hooks_set_output_probe(void (*probe)(void*), void* data) {
  Dsp& d = dsp();
  std::lock_guard<std::mutex> g(d.lock);
  d.probe = probe;
  d.probe_data = data;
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
