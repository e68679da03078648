// DSP audio service: wave-buffer life cycle, frame callback, reset, the
// DSP's flushed view of linear memory, taps and capture, resampling quality,
// and the real service thread on the console clock.
#include <3ds.h>

#include "console_support.hpp"
#include "fixtures.hpp"
#include "layer.h"
#include "ndsp_hooks.h"
#include "shell.h"
#include "shell_hooks.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

// Sample values in DSP-visible memory, freed with the object.
struct LinearPcm {
  explicit LinearPcm(size_t values) : n(values), data(static_cast<s16*>(linearAlloc(values * 2))) {}
  ~LinearPcm() { linearFree(data); }
  LinearPcm(const LinearPcm&) = delete;
  LinearPcm& operator=(const LinearPcm&) = delete;
  void fill(s16 v) { std::fill(data, data + n, v); }
  // first, first + step, ... wrapping as 16-bit values do.
  void ramp(long first, long step) {
    for (size_t i = 0; i < n; ++i) data[i] = s16(first + long(i) * step);
  }
  void flush() { ASSERT_EQ(DSP_FlushDataCache(data, u32(n * 2)), 0); }
  size_t n;
  s16* data;
};

ndspWaveBuf wave(const LinearPcm& pcm, int channels) {
  ndspWaveBuf b;
  std::memset(&b, 0, sizeof b);
  b.data_pcm16 = pcm.data;
  b.nsamples = u32(pcm.n / channels);
  return b;
}

void count_frame(void* data) { static_cast<std::atomic<unsigned>*>(data)->fetch_add(1); }

std::vector<s16> kept_output() {
  std::vector<s16> out(2 * ndsp_hooks_kept_output(nullptr, 0));
  ndsp_hooks_kept_output(out.data(), out.size() / 2);
  return out;
}

NdspChannelInfo info0() {
  NdspChannelInfo info;
  EXPECT_TRUE(ndsp_hooks_channel(0, &info));
  return info;
}

struct Wav {
  SF_INFO info = {};
  std::vector<s16> samples;
};

Wav read_wav(const std::string& path) {
  Wav w;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &w.info);
  EXPECT_NE(f, nullptr) << path;
  if (!f) return w;
  w.samples.resize(size_t(w.info.frames) * w.info.channels);
  sf_readf_short(f, w.samples.data(), w.info.frames);
  sf_close(f);
  return w;
}

class Ndsp : public testing::Test {
 protected:
  void Start(const char* capture = nullptr, const char* tap = nullptr) {
    ndsp_hooks_set_manual(true);
    ndsp_hooks_set_outputs(capture, tap);
    ASSERT_EQ(ndspInit(), 0);
    ndspSetCallback(count_frame, &frames);
    ndsp_hooks_keep_output(true);
  }
  // The engine's set-up order for channel 0.
  void SetUp0(float rate, int channels, ndspInterpType interp) {
    ndspChnReset(0);
    ndspSetOutputMode(NDSP_OUTPUT_STEREO);
    ndspChnSetInterp(0, interp);
    ndspChnSetRate(0, rate);
    ndspChnSetFormat(0, channels == 2 ? NDSP_FORMAT_STEREO_PCM16 : NDSP_FORMAT_MONO_PCM16);
  }
  // Capture and taps into dir; channel 0 set up for stereo at 44100 Hz.
  void StartTapping(const fixtures::TempDir& dir) {
    Start(dir.file("mix.wav").c_str(), dir.path().c_str());
    SetUp0(44100, 2, NDSP_INTERP_POLYPHASE);
  }
  void TearDown() override {
    ndspExit();
    ndsp_hooks_set_manual(false);
    ndsp_hooks_set_output_probe(nullptr, nullptr);
  }
  std::atomic<unsigned> frames{0};
};

TEST_F(Ndsp, BuffersPlayInOrderThenTheChannelRunsDry) {
  Start();
  SetUp0(float(NDSP_OUTPUT_RATE), 1, NDSP_INTERP_LINEAR);
  LinearPcm a(300), b(300);
  a.fill(1000);
  b.fill(-1000);
  a.flush();
  b.flush();
  ndspWaveBuf wa = wave(a, 1), wb = wave(b, 1);
  ndspChnWaveBufAdd(0, &wa);
  ndspChnWaveBufAdd(0, &wb);
  EXPECT_EQ(wa.status, u32(NDSP_WBUF_QUEUED));
  EXPECT_EQ(wb.status, u32(NDSP_WBUF_QUEUED));
  EXPECT_EQ(info0().queued, 2u);

  ndsp_hooks_step(1);  // about 160 of 300 frames of a
  EXPECT_EQ(wa.status, u32(NDSP_WBUF_PLAYING));
  EXPECT_EQ(wb.status, u32(NDSP_WBUF_QUEUED));
  ndsp_hooks_step(1);  // a ends, b starts
  EXPECT_EQ(wa.status, u32(NDSP_WBUF_DONE));
  EXPECT_EQ(wb.status, u32(NDSP_WBUF_PLAYING));
  EXPECT_EQ(info0().queued, 1u);
  EXPECT_EQ(ndsp_hooks_underruns(), 0u);

  ndsp_hooks_step(2);  // b ends inside the fourth frame
  EXPECT_EQ(wb.status, u32(NDSP_WBUF_DONE));
  EXPECT_EQ(info0().consumed, 600u);
  ndsp_hooks_step(2);
  // Running out is the end of what the channel was given, until more audio
  // follows the gap: then each frame that ran short was an underrun.
  EXPECT_EQ(ndsp_hooks_underruns(), 0u);
  EXPECT_EQ(frames.load(), 6u);
  ndspWaveBuf wc = wave(b, 1);
  ndspChnWaveBufAdd(0, &wc);
  EXPECT_EQ(ndsp_hooks_underruns(), 3u);
  ndspChnReset(0);

  // a's samples, then b's, then silence, on both sides.
  std::vector<s16> out = kept_output();
  ASSERT_EQ(out.size(), 6u * 2 * NDSP_FRAME_SAMPLES);
  EXPECT_EQ(out[2 * 100], 1000);
  EXPECT_EQ(out[2 * 100 + 1], 1000);
  EXPECT_EQ(out[2 * 450], -1000);
  EXPECT_EQ(out[2 * 450 + 1], -1000);
  EXPECT_EQ(out[2 * 700], 0);
}

TEST_F(Ndsp, CallbackRunsEveryFrameAlsoIdleOrPausedAndPauseConsumesNothing) {
  Start();
  ndsp_hooks_step(3);  // nothing ever queued: idle, not an underrun
  EXPECT_EQ(frames.load(), 3u);

  SetUp0(44100, 2, NDSP_INTERP_POLYPHASE);
  LinearPcm a(2 * 4000);
  a.fill(500);
  a.flush();
  ndspWaveBuf wa = wave(a, 2);
  ndspChnWaveBufAdd(0, &wa);
  ndsp_hooks_step(1);
  u64 before = info0().consumed;
  EXPECT_GT(before, 0u);

  ndspChnSetPaused(0, true);
  EXPECT_TRUE(ndspChnIsPaused(0));
  ndsp_hooks_step(5);
  EXPECT_EQ(frames.load(), 9u);
  EXPECT_EQ(info0().consumed, before);
  EXPECT_EQ(wa.status, u32(NDSP_WBUF_PLAYING));
  EXPECT_EQ(ndsp_hooks_underruns(), 0u);

  ndspChnSetPaused(0, false);
  ndsp_hooks_step(1);
  EXPECT_GT(info0().consumed, before);
}

TEST_F(Ndsp, ResetDropsEverythingAtOnceUnpausesAndRestoresDefaults) {
  Start();
  SetUp0(44100, 2, NDSP_INTERP_LINEAR);
  LinearPcm a(2 * 1000), b(2 * 1000);
  a.flush();
  b.flush();
  ndspWaveBuf wa = wave(a, 2), wb = wave(b, 2);
  ndspChnWaveBufAdd(0, &wa);
  ndspChnWaveBufAdd(0, &wb);
  ndsp_hooks_step(1);
  ndspChnSetPaused(0, true);

  ndspChnReset(0);
  EXPECT_EQ(wa.status, u32(NDSP_WBUF_DONE));
  EXPECT_EQ(wb.status, u32(NDSP_WBUF_DONE));
  NdspChannelInfo i = info0();
  EXPECT_EQ(i.queued, 0u);
  EXPECT_FALSE(i.paused);
  EXPECT_FALSE(ndspChnIsPaused(0));
  EXPECT_EQ(i.consumed, 0u);
  EXPECT_EQ(i.interp, NDSP_INTERP_POLYPHASE);
  EXPECT_FLOAT_EQ(i.rate, float(NDSP_OUTPUT_RATE));
  EXPECT_EQ(i.format, u16(NDSP_FORMAT_MONO_PCM16));

  // A reset channel is not starving: no underruns while nothing is queued.
  ndsp_hooks_step(3);
  EXPECT_EQ(ndsp_hooks_underruns(), 0u);
}

TEST_F(Ndsp, TheDspHearsOnlyWhatWasFlushed) {
  Start();
  SetUp0(float(NDSP_OUTPUT_RATE), 1, NDSP_INTERP_LINEAR);
  LinearPcm a(2000);
  ndspWaveBuf wa = wave(a, 1);
  // Each row: what the CPU writes, whether it flushes, what the DSP plays.
  struct Case { s16 write; bool flush; s16 heard; };
  const Case cases[] = {
      {7000, false, 0},     // fresh memory, never flushed: silence
      {7000, true, 7000},
      {-3000, false, 7000}, // stale: the last flushed samples
      {-3000, true, -3000},
  };
  for (const Case& c : cases) {
    a.fill(c.write);
    if (c.flush) a.flush();
    ndsp_hooks_keep_output(true);
    ndspChnWaveBufAdd(0, &wa);
    ndsp_hooks_step(4);
    std::vector<s16> out = kept_output();
    EXPECT_EQ(out[2 * 320], c.heard) << "wrote " << c.write << (c.flush ? " flushed" : "");
    EXPECT_EQ(out[2 * 320 + 1], c.heard);
    ndspChnReset(0);
    SetUp0(float(NDSP_OUTPUT_RATE), 1, NDSP_INTERP_LINEAR);
  }
}

TEST_F(Ndsp, TapHoldsExactlyTheConsumedFramesPerSetUpAndCaptureTheMix) {
  // Track 1: stereo at 44100, reset halfway through the second buffer.
  fixtures::TempDir dir;
  StartTapping(dir);
  LinearPcm a(2 * 1000), b(2 * 1000);
  a.ramp(-20000, 31);
  b.ramp(12000, -17);
  a.flush();
  b.flush();
  ndspWaveBuf wa = wave(a, 2), wb = wave(b, 2);
  ndspChnWaveBufAdd(0, &wa);
  ndspChnWaveBufAdd(0, &wb);
  ndsp_hooks_step(7);
  const u64 consumed = info0().consumed;
  ASSERT_GT(consumed, 1000u);
  ASSERT_LT(consumed, 2000u);
  ndspChnReset(0);

  // Track 2: mono at 22050, played out whole.
  SetUp0(22050, 1, NDSP_INTERP_LINEAR);
  LinearPcm m(500);
  m.ramp(-15000, 60);
  m.flush();
  ndspWaveBuf wm = wave(m, 1);
  ndspChnWaveBufAdd(0, &wm);
  ndsp_hooks_step(5);
  ndspChnReset(0);

  // Track 3 is set up but plays nothing; the resets after it set up nothing.
  SetUp0(48000, 2, NDSP_INTERP_POLYPHASE);
  ndspChnReset(0);
  ndspChnReset(0);
  ndsp_hooks_step(2);
  ndspExit();

  Wav t0 = read_wav(dir.file("tap-000.wav"));
  EXPECT_EQ(t0.info.samplerate, 44100);
  EXPECT_EQ(t0.info.channels, 2);
  ASSERT_EQ(u64(t0.info.frames), consumed);
  std::vector<s16> want(a.data, a.data + a.n);
  want.insert(want.end(), b.data, b.data + (consumed - 1000) * 2);
  EXPECT_EQ(t0.samples, want);

  Wav t1 = read_wav(dir.file("tap-001.wav"));
  EXPECT_EQ(t1.info.samplerate, 22050);
  EXPECT_EQ(t1.info.channels, 1);
  EXPECT_EQ(t1.samples, std::vector<s16>(m.data, m.data + m.n));

  Wav t2 = read_wav(dir.file("tap-002.wav"));
  EXPECT_EQ(t2.info.samplerate, 48000);
  EXPECT_EQ(t2.info.frames, 0);
  struct stat st;
  EXPECT_NE(stat(dir.file("tap-003.wav").c_str(), &st), 0);

  Wav mix = read_wav(dir.file("mix.wav"));
  EXPECT_EQ(mix.info.samplerate, 32728);
  EXPECT_EQ(mix.info.channels, 2);
  EXPECT_EQ(mix.info.frames, sf_count_t(14 * NDSP_FRAME_SAMPLES));
  EXPECT_EQ(mix.samples, kept_output());
}

// While a frame writes its tap and capture, the program's channel calls and
// flushes go through; a reset waits, and closes the tap only once that
// frame's samples are in it.
struct WritingFrame {
  LinearPcm* next = nullptr;
  ndspWaveBuf* next_wave = nullptr;
  bool done = false;
  std::future<u64> calls;  // what the calls saw consumed
  std::thread reset;
  std::atomic<long> reset_tid{0};
  std::atomic<bool> reset_returned{false};
  bool reset_waited = false;
};

// Whether thread `tid` of this process sleeps in the kernel ("S" in its stat).
bool thread_sleeps(long tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char stat[512] = {};
  const size_t n = std::fread(stat, 1, sizeof stat - 1, f);
  std::fclose(f);
  const char* end = n > 0 ? std::strrchr(stat, ')') : nullptr;
  return end && end[1] == ' ' && end[2] == 'S';
}

void while_writing(void* p) {
  WritingFrame& w = *static_cast<WritingFrame*>(p);
  if (w.done) return;
  w.done = true;
  w.calls = std::async(std::launch::async, [&w] {
    EXPECT_FALSE(ndspChnIsPaused(0));
    ndspChnSetPaused(0, false);
    w.next->fill(-1234);
    w.next->flush();
    ndspChnWaveBufAdd(0, w.next_wave);
    NdspChannelInfo info;
    ndsp_hooks_channel(0, &info);
    return info.consumed;
  });
  // Generous: the calls take microseconds unless they wait for this frame.
  EXPECT_EQ(w.calls.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  w.reset = std::thread([&w] {
    w.reset_tid = syscall(SYS_gettid);
    ndspChnReset(0);
    w.reset_returned = true;
  });
  // The reset either returns or blocks (on the lock this frame holds): a
  // blocked thread sleeps in the kernel.
  while (!w.reset_returned && !(w.reset_tid && thread_sleeps(w.reset_tid))) std::this_thread::yield();
  w.reset_waited = !w.reset_returned;
}

TEST_F(Ndsp, ChannelCallsGoOnWhileAFrameWritesItsOutputsAndAResetClosesTheTapWhole) {
  fixtures::TempDir dir;
  StartTapping(dir);
  LinearPcm a(2 * 4000), b(2 * 1000);
  a.ramp(-20000, 7);
  a.flush();
  ndspWaveBuf wa = wave(a, 2), wb = wave(b, 2);
  ndspChnWaveBufAdd(0, &wa);
  ndsp_hooks_step(2);

  WritingFrame w;
  w.next = &b;
  w.next_wave = &wb;
  ndsp_hooks_set_output_probe(while_writing, &w);
  ndsp_hooks_step(1);
  w.reset.join();
  EXPECT_TRUE(w.reset_waited);
  const u64 consumed = w.calls.get();
  EXPECT_NEAR(double(consumed), 3 * NDSP_FRAME_SAMPLES * 44100 / NDSP_OUTPUT_RATE, 2.0);
  EXPECT_EQ(wa.status, u32(NDSP_WBUF_DONE));
  EXPECT_EQ(wb.status, u32(NDSP_WBUF_DONE));
  ndspExit();

  Wav tap = read_wav(dir.file("tap-000.wav"));
  EXPECT_EQ(tap.samples, std::vector<s16>(a.data, a.data + 2 * consumed));
  EXPECT_EQ(read_wav(dir.file("mix.wav")).info.frames, sf_count_t(3 * NDSP_FRAME_SAMPLES));
}

// Least-squares fit of a sine at exactly `freq` (plus an offset) to x; the
// fit's amplitude and the ratio of its power to the residual's, in dB.
struct Fit { double amplitude, snr_db; };
Fit fit_sine(const std::vector<double>& x, double freq, double rate) {
  double m[3][3] = {}, v[3] = {};
  for (size_t i = 0; i < x.size(); ++i) {
    double w = 2 * M_PI * freq * double(i) / rate;
    double basis[3] = {std::sin(w), std::cos(w), 1.0};
    for (int r = 0; r < 3; ++r) {
      v[r] += basis[r] * x[i];
      for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
    }
  }
  auto det = [](double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  double d = det(m), coef[3];
  for (int k = 0; k < 3; ++k) {
    double t[3][3];
    std::memcpy(t, m, sizeof t);
    for (int r = 0; r < 3; ++r) t[r][k] = v[r];
    coef[k] = det(t) / d;
  }
  double signal = 0, residual = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double w = 2 * M_PI * freq * double(i) / rate;
    double s = coef[0] * std::sin(w) + coef[1] * std::cos(w);
    signal += s * s;
    double e = x[i] - s - coef[2];
    residual += e * e;
  }
  return {std::hypot(coef[0], coef[1]), 10 * std::log10(signal / std::max(residual, 1e-30))};
}

// Plays sines from 44100 Hz through channel 0 for `frames` DSP frames,
// refilling each finished buffer after every frame as the playback engine
// does, and answers the output after the first ten frames (L, R interleaved).
std::vector<s16> play_sines(ndspInterpType interp, int channels, const double freq[2], double amp, unsigned frames) {
  ndspChnReset(0);
  ndspChnSetInterp(0, interp);
  ndspChnSetRate(0, 44100);
  ndspChnSetFormat(0, channels == 2 ? NDSP_FORMAT_STEREO_PCM16 : NDSP_FORMAT_MONO_PCM16);
  const size_t per_buf = 1024;
  LinearPcm bufs[2] = {LinearPcm(per_buf * channels), LinearPcm(per_buf * channels)};
  ndspWaveBuf waves[2] = {wave(bufs[0], channels), wave(bufs[1], channels)};
  size_t next = 0;
  ndsp_hooks_keep_output(true);
  for (unsigned f = 0; f < frames; ++f) {
    for (int k = 0; k < 2; ++k) {
      if (waves[k].status != NDSP_WBUF_FREE && waves[k].status != NDSP_WBUF_DONE) continue;
      for (size_t i = 0; i < per_buf; ++i, ++next)
        for (int c = 0; c < channels; ++c)
          bufs[k].data[i * channels + c] = s16(std::lrint(amp * std::sin(2 * M_PI * freq[c] * double(next) / 44100)));
      bufs[k].flush();
      ndspChnWaveBufAdd(0, &waves[k]);
    }
    ndsp_hooks_step(1);
  }
  EXPECT_EQ(ndsp_hooks_underruns(), 0u);
  // Every input frame is taken once: output frames times the rate ratio.
  EXPECT_NEAR(double(info0().consumed), double(frames) * NDSP_FRAME_SAMPLES * 44100 / NDSP_OUTPUT_RATE, 2.0);
  ndspChnReset(0);
  std::vector<s16> out = kept_output();
  out.erase(out.begin(), out.begin() + 2 * 10 * NDSP_FRAME_SAMPLES);
  return out;
}

std::vector<double> side_of(const std::vector<s16>& out, int side) {
  std::vector<double> x;
  for (size_t i = side; i < out.size(); i += 2) x.push_back(out[i]);
  return x;
}

struct SineCase {
  ndspInterpType interp;
  int channels;
  double min_snr_db;
};

class NdspSine : public Ndsp, public testing::WithParamInterface<SineCase> {};

TEST_P(NdspSine, ResamplingFrom44100KeepsFrequencyAndLevelWithLowDistortion) {
  const SineCase p = GetParam();
  Start();
  // Left 1 kHz; a stereo right side at 1.5 kHz shows swapped sides.
  const double freq[2] = {1000, p.channels == 2 ? 1500.0 : 1000.0};
  const double amp = 16000;
  std::vector<s16> out = play_sines(p.interp, p.channels, freq, amp, 1000);  // about 4.9 s
  for (int side = 0; side < 2; ++side) {
    Fit fit = fit_sine(side_of(out, side), freq[side], NDSP_OUTPUT_RATE);
    std::printf("interpolation %d, side %d: SNR %.1f dB\n", int(p.interp), side, fit.snr_db);
    EXPECT_NEAR(fit.amplitude, amp, amp * 0.01) << "side " << side;
    EXPECT_GT(fit.snr_db, p.min_snr_db) << "side " << side;
  }
}

INSTANTIATE_TEST_SUITE_P(Interpolation, NdspSine,
                         testing::Values(SineCase{NDSP_INTERP_POLYPHASE, 2, 80.0},
                                         SineCase{NDSP_INTERP_LINEAR, 1, 55.0}));

// 20 kHz lies above the output's Nyquist rate: the filter must remove it
// rather than fold it down to 12.7 kHz.
TEST_F(Ndsp, PolyphaseRejectsWhatWouldAlias) {
  Start();
  const double freq[2] = {20000, 20000};
  const double amp = 16000;
  std::vector<double> x = side_of(play_sines(NDSP_INTERP_POLYPHASE, 1, freq, amp, 200), 0);
  double power = 0;
  for (double v : x) power += v * v;
  double rms = std::sqrt(power / double(x.size()));
  double level_db = 20 * std::log10(std::max(rms, 1e-9) / (amp / std::sqrt(2.0)));
  std::printf("20 kHz left at %.1f dB\n", level_db);
  EXPECT_LT(level_db, -60.0);
}

TEST(LinearMemory, AccountsAlignsAndRefusesWhatDoesNotFit) {
  const size_t base = linear_bytes_in_use();
  const u32 space = linearSpaceFree();
  void* a = linearAlloc(1000);
  void* b = linearMemAlign(5000, 0x1000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 0x80, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 0x1000, 0u);
  EXPECT_EQ(linear_bytes_in_use(), base + 6000);
  EXPECT_EQ(linearSpaceFree(), space - 6000);

  EXPECT_EQ(linearAlloc(size_t(space) + 1), nullptr);
  EXPECT_EQ(linearMemAlign(64, 3), nullptr);  // not a power of two
  EXPECT_EQ(linear_bytes_in_use(), base + 6000);

  // The DSP reads only within whole ranges inside a live block, and only
  // what was flushed.
  std::memset(a, 7, 1000);
  ASSERT_EQ(DSP_FlushDataCache(a, 1000), 0);
  std::memset(a, 9, 1000);
  unsigned char got[16] = {};
  EXPECT_TRUE(linear_dsp_read(a, 1000, 984, 16, got));
  EXPECT_EQ(got[0], 7);
  EXPECT_EQ(got[15], 7);
  EXPECT_FALSE(linear_dsp_read(a, 1000, 985, 16, got));  // past the range
  EXPECT_FALSE(linear_dsp_read(a, 1001, 0, 1, got));     // range past the block
  EXPECT_FALSE(linear_dsp_read(&space, sizeof space, 0, 1, got));

  int not_linear = 0;
  linearFree(&not_linear);  // ignored with a message
  linearFree(nullptr);
  linearFree(a);
  linearFree(b);
  EXPECT_EQ(linear_bytes_in_use(), base);
  EXPECT_EQ(linearSpaceFree(), space);
}

// Frame times are exact: frame k is due at k * 160 / 32728.498 s rounded
// down to the nanosecond, and the first frame due at that time is k itself,
// at every frame count (float arithmetic drifts off by one after some
// twenty minutes of frames).
TEST(NdspService, FrameTimesAndFirstFrameAtAreExactInverses) {
  const u64 zero = ndsp_hooks_frame_due(0);
  EXPECT_EQ(ndsp_hooks_frame_due(1) - zero, 4888705u);  // 160e12 / 32728498 = 4888705.86
  EXPECT_EQ(ndsp_hooks_frame_due(32728498) - zero, 160000000000000ull);
  EXPECT_EQ(ndsp_hooks_first_frame_at(zero), 0u);
  EXPECT_EQ(ndsp_hooks_first_frame_at(zero + 1), 1u);
  EXPECT_EQ(ndsp_hooks_first_frame_at(zero + 4888705), 1u);
  EXPECT_EQ(ndsp_hooks_first_frame_at(zero + 4888706), 2u);
  // Every frame of the first hour and a half, then samples to about a week.
  auto exact = [](u64 k) {
    const u64 due = ndsp_hooks_frame_due(k);
    return ndsp_hooks_first_frame_at(due) == k && ndsp_hooks_first_frame_at(due + 1) == k + 1 &&
           ndsp_hooks_frame_due(k + 1) > due;
  };
  for (u64 k = 0; k < 1200000; ++k) ASSERT_TRUE(exact(k)) << "frame " << k;
  for (u64 k = 1200000; k < 120000000; k += 997) ASSERT_TRUE(exact(k)) << "frame " << k;
}

// The real service thread on the simulated clock: frame k runs at exactly
// k frames of console time after ndspInit, never sooner or later, and each
// is followed by one callback.
TEST(NdspService, FramesArePacedByTheConsoleClock) {
  console::SimulatedClock clock;
  std::atomic<unsigned> callbacks{0};
  const uint64_t t0 = layer_clock_ns();
  ASSERT_EQ(ndspInit(), 0);
  const u64 before = ndsp_hooks_frames();
  ndspSetCallback(count_frame, &callbacks);
  const u64 after = ndsp_hooks_frames();
  const double frame_ns = NDSP_FRAME_SAMPLES * 1e9 / NDSP_OUTPUT_RATE;
  for (int i = 1; i <= 5; ++i) {
    // Half a frame off the frames' own times, so no frame is due with it.
    layer_clock_sleep_until(t0 + uint64_t((40 * i + 0.5) * frame_ns));
    EXPECT_EQ(ndsp_hooks_frames(), u64(40 * i + 1));
  }
  ndspExit();
  EXPECT_EQ(ndsp_hooks_frames(), 201u);
  // One callback for each frame run after it was registered.
  EXPECT_LE(callbacks.load(), 201 - before);
  EXPECT_GE(callbacks.load(), 201 - after);
}

// Holds the service thread inside the frame callback, as a preemption
// would, until released.
struct Hold {
  std::atomic<int> state{0};  // 1: hold the next callback, 2: holding, 0: run
  void engage();
};

void hold_callback(void* p) {
  Hold& h = *static_cast<Hold*>(p);
  int one = 1;
  if (!h.state.compare_exchange_strong(one, 2)) return;
  while (h.state.load() == 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Holds the service in its next frame callback and returns once it is held.
void Hold::engage() {
  ndspSetCallback(hold_callback, this);
  state = 1;
  while (state.load() != 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Woken late on the host clock, the service thread runs the frames it
// missed, but a buffer queued meanwhile is still consumed no faster than
// the console would from when it was queued: one frame's worth per frame.
TEST(NdspService, ALateThreadConsumesNoBufferSoonerAfterItWasQueuedThanTheConsole) {
  layer_clock_set_speed(20);
  ndsp_hooks_set_outputs(nullptr, nullptr);
  ASSERT_EQ(ndspInit(), 0);
  ndspChnReset(0);
  ndspChnSetInterp(0, NDSP_INTERP_LINEAR);
  ndspChnSetRate(0, float(NDSP_OUTPUT_RATE));
  ndspChnSetFormat(0, NDSP_FORMAT_MONO_PCM16);
  const int frames = 20;
  LinearPcm m(frames * NDSP_FRAME_SAMPLES);
  m.fill(100);
  m.flush();
  ndspWaveBuf w = wave(m, 1);
  Hold hold;
  hold.engage();

  const double frame_ns = NDSP_FRAME_SAMPLES * 1e9 / NDSP_OUTPUT_RATE;
  layer_clock_sleep_until(layer_clock_ns() + uint64_t(40 * frame_ns));
  const uint64_t queued = layer_clock_ns();
  ndspChnWaveBufAdd(0, &w);
  hold.state = 0;
  auto done = [&] { return __atomic_load_n(&w.status, __ATOMIC_ACQUIRE) == NDSP_WBUF_DONE; };
  for (int i = 0; i < 100000 && !done(); ++i) layer_clock_sleep_until(layer_clock_ns() + 1000000);
  ASSERT_TRUE(done());
  // The frame that reads it for the twentieth time is due 19 frames after
  // the first could have read it.
  EXPECT_GE(double(layer_clock_ns() - queued), (frames - 1) * frame_ns);
  ndspExit();
  layer_clock_set_speed(1);
}

// A service thread that holds a late frame back is in a wait that ndspExit
// ends, however far off that frame is: here the clock runs so slowly that
// the frame is hours of host time away.
TEST(NdspService, ExitEndsTheWaitOfAFrameHeldBack) {
  ndsp_hooks_set_outputs(nullptr, nullptr);
  ASSERT_EQ(ndspInit(), 0);
  ndspChnReset(0);
  ndspChnSetRate(0, float(NDSP_OUTPUT_RATE));
  LinearPcm m(4 * NDSP_FRAME_SAMPLES);
  m.fill(100);
  m.flush();
  ndspWaveBuf w = wave(m, 1);
  Hold hold;
  hold.engage();
  // Held in frame j's callback, the service misses frame j + 1; a buffer
  // queued after that frame was due is first read by a later frame.
  const u64 next = ndsp_hooks_frames() + 1;
  layer_clock_sleep_until(ndsp_hooks_frame_due(next) + 1000);
  layer_clock_set_speed(1e-6);
  ndspChnWaveBufAdd(0, &w);
  hold.state = 0;
  const char* held = "the DSP's pacing of a late frame";
  for (int i = 0; i < 20000 && layer_clock_waiters_in(held) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(layer_clock_waiters_in(held), 1);
  std::atomic<bool> exited{false};
  std::thread([&exited] {
    ndspExit();
    exited = true;
  }).detach();
  for (int i = 0; i < 60000 && !exited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(exited) << "ndspExit waits for a frame held back";
  layer_clock_set_speed(1);
}

// A service thread that cannot start (no memory for its stack) fails
// ndspInit and leaves the clock free: time still moves for everyone else.
// The sanitizers reserve far more address space than a limit can allow.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(NdspServiceDeathTest, AServiceThatCannotStartHoldsNoTimeStill) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        layer_clock_set_watchdog(1);
        console::SimulatedClock clock;
        ndsp_hooks_set_outputs(nullptr, nullptr);
        long pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%ld", &pages) != 1) exit(4);
        std::fclose(statm);
        rlimit old;
        getrlimit(RLIMIT_AS, &old);
        rlimit tight = old;
        tight.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (1 << 20);
        setrlimit(RLIMIT_AS, &tight);
        const Result r = ndspInit();
        setrlimit(RLIMIT_AS, &old);
        const uint64_t t0 = layer_clock_ns();
        layer_clock_sleep_until(t0 + 1000000000);
        exit(r != 0 && layer_clock_ns() == t0 + 1000000000 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

int no_dsp_main(int, char**) { return ndspInit() == 0 ? 0 : 7; }

int shell_run(std::vector<std::string> args, int (*console_main)(int, char**)) {
  args.insert(args.begin(), "orvanta");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int rc = orvanta_shell_run(int(args.size()), argv.data(), console_main);
  shell_hook_reset();
  return rc;
}

TEST(NdspShell, InitFailsWhenTheDspIsMissing) {
  EXPECT_EQ(shell_run({"--headless", "--no-dsp"}, no_dsp_main), 7);
}

// A console program that plays one mono buffer at 22050 Hz through the real
// service thread; the shell's --tap and --capture name host paths, which the
// DSP writes although the program runs on a console thread.
std::vector<s16> g_played;
int play_one_buffer_main(int, char**) {
  if (ndspInit() != 0) return 1;
  ndspChnReset(0);
  ndspChnSetInterp(0, NDSP_INTERP_LINEAR);
  ndspChnSetRate(0, 22050);
  ndspChnSetFormat(0, NDSP_FORMAT_MONO_PCM16);
  LinearPcm m(3000);
  m.ramp(-30000, 20);
  m.flush();
  g_played.assign(m.data, m.data + m.n);
  ndspWaveBuf w = wave(m, 1);
  ndspChnWaveBufAdd(0, &w);
  // The service thread writes the status: read it as the engine does.
  auto done = [&] { return __atomic_load_n(&w.status, __ATOMIC_ACQUIRE) == NDSP_WBUF_DONE; };
  for (int i = 0; i < 1000 && !done(); ++i) layer_clock_sleep_until(layer_clock_ns() + 5000000);
  int rc = done() ? 0 : 3;
  ndspChnReset(0);
  ndspExit();
  return rc;
}

TEST(NdspShell, TapAndCaptureOptionsWriteHostFiles) {
  fixtures::TempDir dir;
  ASSERT_EQ(shell_run({"--headless", "--tap", dir.path(), "--capture", dir.file("out.wav")},
                      play_one_buffer_main),
            0);
  Wav tap = read_wav(dir.file("tap-000.wav"));
  EXPECT_EQ(tap.info.samplerate, 22050);
  EXPECT_EQ(tap.samples, g_played);
  Wav out = read_wav(dir.file("out.wav"));
  EXPECT_EQ(out.info.samplerate, 32728);
  EXPECT_EQ(out.info.channels, 2);
  EXPECT_EQ(out.info.frames % NDSP_FRAME_SAMPLES, 0);
  EXPECT_GE(double(out.info.frames), 3000 * NDSP_OUTPUT_RATE / 22050);
}

}  // namespace
