// Sample-rate conversion for the DSP channels.
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Kaiser window shape: about 70 dB of stop-band rejection.
constexpr double kBeta = 7.0;
// Pass band as a share of the lower Nyquist rate, leaving room for the
// window's transition band below it.
constexpr double kPassShare = 0.85;

// Four floats, added and multiplied lane by lane in vector registers.
typedef float Lanes __attribute__((vector_size(16)));

Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    if (term < sum * 1e-12) break;
  }
  return sum;
}

}  // namespace

void Resampler::configure(double in_rate, double out_rate, ResampleKind k, int ch) {
  kind = k;
  channels = ch == 2 ? 2 : 1;
  double ratio = in_rate > 0 && out_rate > 0 ? in_rate / out_rate : 1.0;
  step = uint64_t(std::llround(ratio * 4294967296.0));
  wanted_cutoff = kPassShare * std::min(1.0, 1.0 / ratio);
}

void Resampler::clear() {
  frac = 0;
  owed = 1;
  newest = 0;
  std::fill(&hist[0][0], &hist[0][0] + 2 * 2 * kTaps, 0.0f);
}

void Resampler::build_table(double cut) {
  cutoff = cut;
  const int half = kTaps / 2;
  std::vector<double> rows(size_t(kPhases + 1) * kTaps);
  for (int p = 0; p <= kPhases; ++p) {
    double f = double(p) / kPhases;
    double sum = 0;
    for (int k = 0; k < kTaps; ++k) {
      // Distance from tap k to the output position, between taps half-1 and half.
      double x = k - (half - 1) - f;
      double u = x / half;
      double w = std::fabs(u) < 1 ? bessel_i0(kBeta * std::sqrt(1 - u * u)) / bessel_i0(kBeta) : 0;
      double z = M_PI * cut * x;
      double s = z == 0 ? 1 : std::sin(z) / z;
      rows[size_t(p) * kTaps + k] = s * w;
      sum += s * w;
    }
    // Unit gain at DC in every phase, so a constant stays constant.
    for (int k = 0; k < kTaps; ++k) rows[size_t(p) * kTaps + k] /= sum;
  }
  coef.assign(size_t(kPhases) * kTaps, 0);
  delta.assign(size_t(kPhases) * kTaps, 0);
  for (size_t i = 0; i < coef.size(); ++i) {
    coef[i] = float(rows[i]);
    delta[i] = float(rows[i + kTaps] - rows[i]);
  }
}

void Resampler::emit(float* out) const {
  const int at = newest + 1;  // hist[c][at ..] runs oldest .. newest
  switch (kind) {
    case RESAMPLE_NONE:
      for (int c = 0; c < channels; ++c) out[c] = hist[c][at + kTaps - (frac < 0x80000000u ? 2 : 1)];
      return;
    case RESAMPLE_LINEAR: {
      const float f = float(frac) * (1.0f / 4294967296.0f);
      for (int c = 0; c < channels; ++c) {
        const float* h = &hist[c][at + kTaps - 2];
        out[c] = h[0] + f * (h[1] - h[0]);
      }
      return;
    }
    case RESAMPLE_POLYPHASE:
      break;
  }
  constexpr int kFracBits = 32 - kPhaseBits;
  const size_t row = size_t(frac >> kFracBits) * kTaps;
  const float f = float(frac & ((1u << kFracBits) - 1)) * (1.0f / float(1u << kFracBits));
  const float* taps = coef.data() + row;
  const float* steps = delta.data() + row;
  const float* first = &hist[0][at];
  const float* last = &hist[channels - 1][at];
  // Four running sums per channel, the lanes of one vector, rather than one:
  // a single sum waits for each addition before it can start the next, and
  // that chain, not the arithmetic, was what the filter cost. Each tap is
  // made once for both channels, and the lanes are added up in a fixed order.
  Lanes sum[2] = {};
  for (int k = 0; k < kTaps; k += 4) {
    const Lanes tap = load(taps + k) + load(steps + k) * f;
    sum[0] += load(first + k) * tap;
    sum[1] += load(last + k) * tap;
  }
  for (int c = 0; c < channels; ++c) out[c] = (sum[c][0] + sum[c][1]) + (sum[c][2] + sum[c][3]);
}
