// What one second of DSP output costs: one stereo channel at 44100 Hz,
// polyphase resampling, against copying the same samples once, and as a
// share of one core when the console clock runs at 1x.
#include <3ds.h>

#include "ndsp_hooks.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Counts only the calling thread's CPU time, so waiting and other processes' work stay out of the
// result.
double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

constexpr int kRate = 44100;
constexpr size_t kBufFrames = 4096;
constexpr int kSeconds = 30;

// CPU seconds the DSP spends per second of output.
double dsp_cost() {
  // In manual mode the loop below advances the DSP itself through ndsp_hooks_step, which lets it
  // time those calls on its own thread's clock.
  ndsp_hooks_set_manual(true);
  ndsp_hooks_set_outputs(nullptr, nullptr);
  // A cost can't be negative, so -1 tells main that the start failed.
  if (ndspInit() != 0) return -1;
  ndspChnReset(0);
  ndspSetOutputMode(NDSP_OUTPUT_STEREO);
  ndspChnSetInterp(0, NDSP_INTERP_POLYPHASE);
  ndspChnSetRate(0, float(kRate));
  ndspChnSetFormat(0, NDSP_FORMAT_STEREO_PCM16);

  // One block for both wave buffers: 2 buffers * 4096 frames * 2 channels * 2 bytes = 65,536
  // bytes.
  s16* block = static_cast<s16*>(linearAlloc(kBufFrames * 2 * 2 * sizeof(s16)));
  ndspWaveBuf waves[2];
  for (int k = 0; k < 2; ++k) {
    // Zeroing leaves the status at NDSP_WBUF_FREE, so the first pass of the loop queues both
    // buffers.
    std::memset(&waves[k], 0, sizeof waves[k]);
    waves[k].data_pcm16 = block + k * kBufFrames * 2;
    waves[k].nsamples = kBufFrames;
  }
  // Runs through the frames of both buffers, so the tones continue unbroken from the first into
  // the second.
  for (size_t i = 0; i < kBufFrames * 2; ++i) {
    block[2 * i] = s16(12000 * std::sin(2 * M_PI * 440 * double(i) / kRate));
    block[2 * i + 1] = s16(12000 * std::sin(2 * M_PI * 660 * double(i) / kRate));
  }
  // The DSP reads memory rather than the CPU's cache, so the samples must be written back before a
  // buffer is queued.
  DSP_FlushDataCache(block, kBufFrames * 2 * 2 * sizeof(s16));

  const unsigned frames = unsigned(std::lround(kSeconds * NDSP_OUTPUT_RATE / NDSP_FRAME_SAMPLES));
  double spent = 0;
  for (unsigned f = 0; f < frames; ++f) {
    // Queues a buffer again once it has been played, while the other, about 93 ms long, keeps the
    // channel fed. This happens before t0 and isn't counted.
    for (ndspWaveBuf& w : waves)
      if (w.status == NDSP_WBUF_FREE || w.status == NDSP_WBUF_DONE) ndspChnWaveBufAdd(0, &w);
    double t0 = thread_cpu_seconds();
    ndsp_hooks_step(1);
    spent += thread_cpu_seconds() - t0;
  }
  u64 underruns = ndsp_hooks_underruns();
  ndspChnReset(0);
  ndspExit();
  // Freed only after ndspExit, when the DSP can no longer read from it.
  linearFree(block);
  if (underruns) std::printf("warning: %llu underruns\n", (unsigned long long)underruns);
  return spent / kSeconds;
}

// CPU seconds to copy one second of the channel's samples.
double copy_cost() {
  const size_t bytes = size_t(kRate) * 2 * sizeof(s16);
  std::vector<unsigned char> src(bytes, 1), dst(bytes);
  const int rounds = 2000;
  double t0 = thread_cpu_seconds();
  for (int r = 0; r < rounds; ++r) {
    // Changing a byte each round and the empty asm below keep the compiler from merging or
    // dropping the copies.
    src[size_t(r) % bytes] = static_cast<unsigned char>(r);
    std::memcpy(dst.data(), src.data(), bytes);
    asm volatile("" : : "r"(dst.data()) : "memory");
  }
  return (thread_cpu_seconds() - t0) / rounds;
}

}  // namespace

int main() {
  double dsp = dsp_cost();
  double copy = copy_cost();
  if (dsp < 0) {
    std::printf("ndspInit failed\n");
    return 1;
  }
  std::printf("one second of DSP output, stereo 44100 Hz, polyphase:\n");
  std::printf("  dsp   %.3f ms CPU\n", dsp * 1e3);
  std::printf("  copy  %.3f ms CPU (the same samples, memcpy)\n", copy * 1e3);
  std::printf("  ratio dsp/copy %.1f\n", dsp / copy);
  // CPU seconds per second of output are already a share of one core: 0.004 would print as 4.000
  // ms above and 0.400 % here.
  std::printf("  share of one core at 1x: %.3f %% (goal <= 1 %%)\n", dsp * 100);
  return 0;
}
