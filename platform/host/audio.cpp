// The window's reserve of sound ahead of the audio device.
#include "audio.h"

#include <algorithm>
#include <cmath>

namespace {

// The level the device finds swings by a DSP frame and a device period as
// the two interleave; a second's average sees through that.
constexpr double kSmoothSeconds = 1.0;
// Parts per million of correction per millisecond the reserve is off its
// target: a drift of 100 ppm settles 2 ms from the target, and the loop
// (20 s) stays far slower than the smoothing, so it never rings.
constexpr double kPpmPerMs = 50;

}  // namespace

AudioReserve::AudioReserve(double in_rate, double out_rate, int period)
    : in_rate_(in_rate),
      out_rate_(out_rate),
      target_(size_t(std::lround(in_rate * (period / out_rate + kMarginSeconds)))),
      ring_(2 * (target_ + size_t(std::lround(in_rate * kHeadroomSeconds)))),
      nominal_step_(in_rate / out_rate) {
  rs_.configure(in_rate, out_rate, RESAMPLE_POLYPHASE, 2);
}

size_t AudioReserve::drop_to_target() {
  if (count_ <= target_) return 0;
  const size_t n = count_ - target_;
  head_ = (head_ + n) % bound();
  count_ -= n;
  return n;
}

void AudioReserve::push(const int16_t* stereo, size_t frames, float gain) {
  const size_t cap = bound();
  const float scale = gain / 32768.0f;
  for (size_t i = 0; i < frames; ++i) {
    // The device stopped taking sound, or the DSP caught up on frames it
    // was late with while the device played on: give up the oldest, all at
    // once down to the target, so the device is never more than the bound
    // behind and hears one jump rather than one at every frame.
    if (count_ == cap) dropped_ += drop_to_target();
    const size_t at = 2 * ((head_ + count_) % cap);
    ring_[at] = stereo[2 * i] * scale;
    ring_[at + 1] = stereo[2 * i + 1] * scale;
    ++count_;
  }
}

bool AudioReserve::take(float* frame) {
  if (count_ == 0) return false;
  frame[0] = ring_[2 * head_];
  frame[1] = ring_[2 * head_ + 1];
  head_ = (head_ + 1) % bound();
  --count_;
  return true;
}

void AudioReserve::correct(int frames) {
  const double share = std::min(1.0, frames / out_rate_ / kSmoothSeconds);
  average_ += share * (double(count_) - average_);
  const double off_ms = (average_ - double(target_)) / in_rate_ * 1000;
  ppm_ = std::clamp(off_ms * kPpmPerMs, -kMaxPpm, kMaxPpm);
  rs_.step = uint64_t(std::llround(nominal_step_ * (1 + ppm_ * 1e-6) * 4294967296.0));
}

void AudioReserve::pull(float* out, int frames) {
  int done = 0;
  if (!playing_ && count_ >= target_) {
    // A start after running dry may find more than the target: the DSP
    // catching up.
    drop_to_target();
    playing_ = true;
    average_ = double(count_);
  }
  if (playing_) {
    correct(frames);
    done = rs_.run(out, frames, [this](float* f) { return take(f); });
    if (done < frames) {
      // Start anew: silence until the reserve is full again, rather than
      // a click at every frame that trickles in.
      playing_ = false;
      ++dry_runs_;
    }
  }
  std::fill(out + 2 * done, out + 2 * frames, 0.0f);
}
