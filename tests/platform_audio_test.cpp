// The window's reserve of sound ahead of the audio device, on simulated
// clocks: the DSP pushing a frame every 4.9 ms, the device pulling a period
// at a time, each on its own clock and each early or late as a busy machine
// makes them. Nothing here reads the host's clock.
#include "audio.h"
#include "ndsp_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr double kDspRate = NDSP_OUTPUT_RATE;
constexpr int kFrame = NDSP_FRAME_SAMPLES;
constexpr double kSineHz = 441;
constexpr double kAmplitude = 0.5;

// A span of time in which a thread does not run. The DSP runs what fell due
// meanwhile at its end, back to back; a device's clock stands still.
struct Stall {
  double at, seconds;
};

struct Clocks {
  double dsp_ppm = 0;     // how much faster than nominal the DSP runs
  double device_ppm = 0;  // the same for the device
  double device_rate = 48000;
  int period = 1024;
  // Each pull moves from its due time by a random amount in [jitter_min,
  // jitter_max] seconds: early below 0, late above.
  double jitter_min = 0, jitter_max = 0;
  // The DSP thread held for `dsp_stall` seconds once every `dsp_every`.
  double dsp_stall = 0, dsp_every = 0;
  Stall dsp_once = {}, device_stop = {};

  Clocks& drift(double dsp, double device) { return dsp_ppm = dsp, device_ppm = device, *this; }
  Clocks& device(double rate, int frames) { return device_rate = rate, period = frames, *this; }
  Clocks& jitter(double lo, double hi) { return jitter_min = lo, jitter_max = hi, *this; }
  Clocks& dsp_held(double seconds, double every) { return dsp_stall = seconds, dsp_every = every, *this; }
  Clocks& dsp_held_once(double at, double seconds) { return dsp_once = {at, seconds}, *this; }
  Clocks& device_stopped(double at, double seconds) { return device_stop = {at, seconds}, *this; }
};

double after_stall(double t, const Stall& s) { return t >= s.at && t < s.at + s.seconds ? s.at + s.seconds : t; }

double shifted_by_stall(double t, const Stall& s) { return t >= s.at ? t + s.seconds : t; }

struct Observed {
  size_t most = 0;            // the largest level, in frames
  double last_start = -1;     // when the device last started playing
  double started_level = 0;   // the level then
  double silent_from = -1;    // from when every pulled sample was 0, or -1
  double residual = 0;        // the largest departure from the sine once playing, relative
  double last_minute = 0;     // the mean level the device found in the last minute, in frames
};

// The DSP's output: a sine at full pace, or silence from `pause_at` on.
struct Source {
  double pause_at = 1e300;
  void frame(uint64_t k, int16_t* out) const {
    for (int i = 0; i < kFrame; ++i) {
      const double n = double(k) * kFrame + i;
      const double v = n / kDspRate >= pause_at ? 0 : kAmplitude * 32767 * std::sin(2 * M_PI * kSineHz * n / kDspRate);
      out[2 * i] = out[2 * i + 1] = int16_t(std::lrint(v));
    }
  }
};

// Runs push and pull in the order of their times for `seconds` and reports
// what the device heard; the departure from the sine is looked for from
// `settle` seconds after each start on.
Observed simulate(AudioReserve& r, const Clocks& c, const Source& src, double seconds, double settle = 0.05) {
  Observed o;
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> jitter(c.jitter_min, c.jitter_max);
  const double frame_s = kFrame / kDspRate / (1 + c.dsp_ppm * 1e-6);
  const double period_s = c.period / c.device_rate / (1 + c.device_ppm * 1e-6);
  std::vector<int16_t> in(2 * kFrame);
  std::vector<float> out(2 * size_t(c.period));
  const double w = 2 * M_PI * kSineHz / c.device_rate;
  double y1 = 0, y2 = 0;  // the two samples heard before
  bool was_playing = false;
  uint64_t k = 0, j = 0, late_pulls = 0;
  double last_pull = 0;
  for (;;) {
    double push_at = after_stall(k * frame_s, c.dsp_once);
    if (c.dsp_every > 0 && std::fmod(k * frame_s, c.dsp_every) < c.dsp_stall)
      push_at = std::max(push_at, k * frame_s - std::fmod(k * frame_s, c.dsp_every) + c.dsp_stall);
    const double pull_at =
        std::max(last_pull, shifted_by_stall(j * period_s, c.device_stop) + (j ? jitter(random) : 0));
    if (std::min(push_at, pull_at) > seconds) break;
    if (push_at <= pull_at) {
      src.frame(k++, in.data());
      r.push(in.data(), kFrame, 1.0f);
      o.most = std::max(o.most, r.level());
      continue;
    }
    last_pull = pull_at;
    ++j;
    const size_t level = r.level();
    if (pull_at > seconds - 60) {
      o.last_minute += double(level);
      ++late_pulls;
    }
    r.pull(out.data(), c.period);
    if (r.playing() && !was_playing) {
      o.last_start = pull_at;
      o.started_level = double(level);
    }
    was_playing = r.playing();
    for (int i = 0; i < c.period; ++i) {
      const double t = pull_at + i / c.device_rate;
      const double y = out[2 * i];
      if (y != 0 || out[2 * i + 1] != 0)
        o.silent_from = -1;
      else if (o.silent_from < 0)
        o.silent_from = t;
      if (o.last_start >= 0 && t > o.last_start + settle && y != 0 && y1 != 0 && y2 != 0)
        o.residual = std::max(o.residual, std::fabs(y - 2 * std::cos(w) * y1 + y2) / kAmplitude);
      y2 = y1;
      y1 = y;
    }
  }
  if (late_pulls) o.last_minute /= double(late_pulls);
  return o;
}

double ms(double frames) { return frames / kDspRate * 1000; }

}  // namespace

// Five minutes of each schedule: once the device has started, it never finds
// the reserve empty, the reserve never reaches its bound, the drift between
// the clocks leaves the reserve near its target rather than walking it off,
// and what the device plays is the sine without a click.
TEST(AudioReserve, HoldsSteadyAgainstEarlyLateAndDriftingClocks) {
  const struct {
    const char* name;
    Clocks clocks;
  } cases[] = {
      {"on time", Clocks()},
      {"device pulls early, just before each DSP frame", Clocks().jitter(-0.004, 0)},
      {"device late, DSP held 20 ms every 2 s", Clocks().jitter(0, 0.008).dsp_held(0.020, 2)},
      {"device 100 ppm fast", Clocks().drift(0, 100).jitter(-0.003, 0.003)},
      {"device 100 ppm slow", Clocks().drift(0, -100).jitter(-0.003, 0.003)},
      {"DSP 100 ppm slow, device 100 ppm fast, both late at times",
       Clocks().drift(-100, 100).jitter(-0.004, 0.004).dsp_held(0.015, 3)},
      {"a 44.1 kHz device taking 512 frames at a time", Clocks().drift(0, -100).device(44100, 512).jitter(0, 0.005)},
      {"a 22.05 kHz device taking 1024 frames (46 ms) at a time",
       Clocks().drift(0, 100).device(22050, 1024).jitter(-0.005, 0.005).dsp_held(0.015, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioReserve r(kDspRate, c.clocks.device_rate, c.clocks.period);
    const Observed o = simulate(r, c.clocks, Source(), 300);
    EXPECT_EQ(r.dry_runs(), 0u);
    EXPECT_EQ(r.dropped(), 0u);
    EXPECT_LE(o.most, r.bound());
    EXPECT_NEAR(ms(o.last_minute), ms(r.target()), 5.0) << "the level wanders off its target";
    EXPECT_LT(o.residual, 0.005) << "a click in the sine";
    EXPECT_LE(std::fabs(r.correction_ppm()), AudioReserve::kMaxPpm);
  }
}

// The device hears nothing until the reserve holds its target. A DSP that
// stops for longer than the reserve lasts, and then catches up on what it
// missed, gives one gap: the device plays silence until the reserve is full
// again, starts at the target with the newest sound rather than the bound's
// worth behind, and plays on without another jump.
TEST(AudioReserve, FillsBeforeTheDeviceHearsAndStartsAnewAfterRunningDry) {
  const Clocks c = Clocks().dsp_held_once(30, 0.150);
  {
    AudioReserve fresh(kDspRate, c.device_rate, c.period);
    const Observed first = simulate(fresh, c, Source(), 1);
    EXPECT_GE(first.started_level, double(fresh.target()));
    EXPECT_LE(first.last_start, ms(fresh.target()) / 1000 + c.period / c.device_rate) << "started late";
  }
  AudioReserve r(kDspRate, c.device_rate, c.period);
  const Observed o = simulate(r, c, Source(), 120);
  EXPECT_EQ(r.dry_runs(), 1u);
  EXPECT_GT(o.last_start, 30.15);
  EXPECT_GE(o.started_level, double(r.target())) << "played again before the reserve was full";
  EXPECT_LT(o.residual, 0.005) << "a jump after the start";
  EXPECT_NEAR(ms(o.last_minute), ms(r.target()), 5.0);
}

// A device that stops taking sound for 300 ms: the reserve gives up its
// oldest sound rather than grow past its bound, and then finds its way back
// to its target.
TEST(AudioReserve, NeverGrowsPastItsBoundWhenTheDeviceStops) {
  const Clocks c = Clocks().device_stopped(20, 0.300);
  AudioReserve r(kDspRate, c.device_rate, c.period);
  const Observed o = simulate(r, c, Source(), 120, 1e9);
  EXPECT_GT(r.dropped(), 0u);
  EXPECT_LE(o.most, r.bound());
  EXPECT_GT(o.most, r.bound() - kFrame) << "never reached its bound";
  EXPECT_EQ(r.dry_runs(), 0u);
  EXPECT_NEAR(ms(o.last_minute), ms(r.target()), 5.0);
}

// A pause is heard as silence no later than the sound the reserve held when
// it came, and stays silent.
TEST(AudioReserve, PauseFallsSilentWithinTheReserve) {
  const Clocks c = Clocks().drift(0, 100).jitter(-0.003, 0.003);
  Source src;
  src.pause_at = 61.0;
  AudioReserve r(kDspRate, c.device_rate, c.period);
  const Observed o = simulate(r, c, src, 62);
  ASSERT_GE(o.silent_from, 0);
  const double latency = o.silent_from - src.pause_at;
  EXPECT_GT(latency, 0.020);
  EXPECT_LE(latency, ms(double(r.target() + kFrame)) / 1000);
  EXPECT_EQ(r.dry_runs(), 0u);
}
