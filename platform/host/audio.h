// The sound the window keeps ahead of the audio device. The DSP hands over
// a frame every 4.9 ms, paced by the host's clock; the device takes a period
// at a time, paced by its own. Between them sits a reserve: filled to its
// target before the device hears anything, so a DSP frame that comes late
// finds sound still queued, and held there by converting to the device's
// rate with a ratio corrected by parts per million as the reserve drifts,
// so neither clock's error empties or overfills it. Its bound keeps
// the latency bounded even when the device stops taking sound for a while.
//
// Pure logic: no device, no clock and no lock of its own. The window calls
// push and pull under the audio device's lock.
#pragma once

#include "resample.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class AudioReserve {
 public:
  // The target is what the device takes at once and this much more: more
  // than the DSP thread is late on a busy machine, little enough that a
  // pause is heard at once.
  static constexpr double kMarginSeconds = 0.030;
  // The bound lies this far above the target, for a device late to take
  // its period; beyond it the oldest sound goes, down to the target.
  static constexpr double kHeadroomSeconds = 0.040;
  // The largest correction of the ratio: far beyond any two clocks' drift,
  // and still far below a change of pitch anyone hears.
  static constexpr double kMaxPpm = 1000;

  // Frames come in at in_rate (the DSP's) and go out at out_rate (the
  // device's), both stereo; the device takes `period` frames at a time.
  AudioReserve(double in_rate, double out_rate, int period);

  // The DSP's side: stereo 16-bit frames, scaled by gain.
  void push(const int16_t* stereo, size_t frames, float gain);
  // The device's side: `frames` stereo frames, full scale 1. Silence while
  // the reserve fills, at the start and again after it ran dry.
  void pull(float* out, int frames);

  // Frames held, at in_rate; target and bound in the same.
  size_t level() const { return count_; }
  size_t target() const { return target_; }
  size_t bound() const { return ring_.size() / 2; }
  bool playing() const { return playing_; }
  // Times the device found the reserve empty while it played.
  uint64_t dry_runs() const { return dry_runs_; }
  // Frames given up at the bound.
  uint64_t dropped() const { return dropped_; }
  // The correction of the conversion ratio in force, in parts per million
  // (positive: the reserve is drained faster).
  double correction_ppm() const { return ppm_; }

 private:
  bool take(float* frame);
  size_t drop_to_target();  // how many went
  void correct(int frames);

  double in_rate_, out_rate_;
  size_t target_;
  std::vector<float> ring_;  // stereo frames, `count_` of them from `head_`
  size_t head_ = 0, count_ = 0;
  bool playing_ = false;
  double average_ = 0;  // the level the device finds, smoothed
  double ppm_ = 0;
  double nominal_step_;  // input frames per output frame, uncorrected
  Resampler rs_;
  uint64_t dry_runs_ = 0, dropped_ = 0;
};
