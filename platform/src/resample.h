/*
 * The DSP's sample-rate converter for one channel: takes input frames one at
 * a time as it needs them and gives output frames at the output rate.
 * Interpolation: none (nearest frame), linear, or polyphase windowed sinc.
 */
#ifndef ORVANTA_PLATFORM_RESAMPLE_H
#define ORVANTA_PLATFORM_RESAMPLE_H

#include <stdint.h>

#include <vector>

enum ResampleKind { RESAMPLE_POLYPHASE = 0, RESAMPLE_LINEAR = 1, RESAMPLE_NONE = 2 };

struct Resampler {
  static constexpr int kTaps = 32;
  static constexpr int kPhaseBits = 8;
  static constexpr int kPhases = 1 << kPhaseBits;

  ResampleKind kind = RESAMPLE_POLYPHASE;
  int channels = 1;       // 1 or 2
  uint64_t step = 1ull << 32;  // input frames per output frame, 32.32 fixed point
  uint32_t frac = 0;      // position between the two middle frames, 0.32
  uint32_t owed = 1;      // input frames to take before the next output frame
  int newest = 0;         // ring index of the newest input frame
  // Input history per channel, each frame stored twice so that the last
  // kTaps frames always lie in one run: hist[c][newest+1 .. newest+kTaps].
  float hist[2][2 * kTaps] = {};
  // Polyphase coefficients: row p is the filter at phase p/kPhases, and
  // delta row p the step to row p+1, for interpolating between phases.
  std::vector<float> coef, delta;
  double cutoff = 0;      // of the table, relative to the input's Nyquist rate
  double wanted_cutoff = 0;  // for the current rates; the table follows at the next run

  // Sets rate ratio, kind and channel count; the history is kept.
  void configure(double in_rate, double out_rate, ResampleKind kind, int channels);
  // Forgets the history and position: the next output starts a new stream.
  void clear();
  // How many input frames run() takes for the next n output frames (n > 0):
  // the frames owed before the first one, then the whole steps between them.
  uint64_t input_needed(int n) const { return owed + ((uint64_t(frac) + uint64_t(n - 1) * step) >> 32); }

  // Writes up to n output frames (interleaved by `channels`) to out, taking
  // input from pull(float frame[2]), which answers false when it has none.
  // Returns the frames written; fewer than n means the input ran dry, and
  // the next call goes on exactly where this one stopped.
  template <class Pull>
  int run(float* out, int n, Pull&& pull) {
    if (kind == RESAMPLE_POLYPHASE && cutoff != wanted_cutoff) build_table(wanted_cutoff);
    for (int i = 0; i < n; ++i) {
      while (owed > 0) {
        float frame[2];
        if (!pull(frame)) return i;
        push(frame);
        --owed;
      }
      emit(out + i * channels);
      uint64_t next = uint64_t(frac) + step;
      owed = uint32_t(next >> 32);
      frac = uint32_t(next);
    }
    return n;
  }

 private:
  void push(const float* frame) {
    newest = (newest + 1) % kTaps;
    for (int c = 0; c < channels; ++c) hist[c][newest] = hist[c][newest + kTaps] = frame[c];
  }
  void emit(float* out) const;
  void build_table(double cutoff);
};

#endif
