// Decoding speed of the WAV and FLAC decoders through the Decoder interface,
// against the bare library's own fastest loop on the same file and against
// ffmpeg decoding it to nothing. Prints; never fails on time.
#include <FLAC/stream_decoder.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "fixtures.hpp"
#include "formats/flac.hpp"
#include "formats/wav.hpp"

namespace {

const int kRate = 44100;
const size_t kFrames = size_t(kRate) * 600;  // ten minutes
const int kRuns = 7;

// The steady clock never steps backwards, so a change of the system time during a run can't
// distort the difference.
double Seconds(const std::function<void()>& body) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best wall times of kRuns each, the three taking turns so that load from
// elsewhere on the machine falls on all of them alike.
struct Times {
    // These start far above any real run time, so the first std::min in Measure replaces them.
    double ours = 1e30, bare = 1e30, ffmpeg = 1e30;
};
// The minimum is kept because other load can only lengthen a run. Counts that the bodies store
// through their captures are overwritten each round, so the caller sees those of the last run.
Times Measure(const std::function<void()>& ours, const std::function<void()>& bare,
              const std::function<void()>& ffmpeg) {
    Times t;
    for (int i = 0; i < kRuns; ++i) {
        t.ours = std::min(t.ours, Seconds(ours));
        t.bare = std::min(t.bare, Seconds(bare));
        t.ffmpeg = std::min(t.ffmpeg, Seconds(ffmpeg));
    }
    return t;
}

// Decode returns 16-bit values over all channels, not frames, and 0 ends the loop. The total is
// therefore frames times channels, the unit the bare loops must also return.
uint64_t ThroughDecoder(Decoder& d) {
    std::vector<int16_t> buf(d.Buffsize());
    uint64_t values = 0;
    for (uint32_t n; (n = d.Decode(buf.data())) != 0;) values += n;
    return values;
}

uint64_t BareSndfile(const std::string& path) {
    SF_INFO info = {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<short> buf(16384);
    uint64_t values = 0;
    // sf_read_short counts single values, and its request must be a multiple of the channel count:
    // 16384 is 8192 stereo frames.
    for (sf_count_t n; (n = sf_read_short(f, buf.data(), 16384)) > 0;) values += n;
    sf_close(f);
    return values;
}

// Drops the samples and only counts them. The block size is per channel, so a stereo block of 4096
// adds 4096 * 2 = 8192 values.
FLAC__StreamDecoderWriteStatus NullWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const[],
                                         void* client) {
    *static_cast<uint64_t*>(client) += uint64_t(frame->header.blocksize) * frame->header.channels;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}
// libFLAC refuses to initialise a decoder without an error callback, so an empty one is passed.
void NullError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

uint64_t BareFlac(const std::string& path) {
    uint64_t values = 0;
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    // The address of values becomes NullWrite's client pointer, so values has to outlive the
    // decoding.
    FLAC__stream_decoder_init_file(d, path.c_str(), NullWrite, nullptr, NullError, &values);
    FLAC__stream_decoder_process_until_end_of_stream(d);
    FLAC__stream_decoder_finish(d);
    FLAC__stream_decoder_delete(d);
    return values;
}

// The time measured around this includes starting the ffmpeg process, which the two in-process
// loops don't pay.
void Ffmpeg(const std::string& path) {
    fixtures::Run("ffmpeg -v error -nostdin -threads 1 -i " + fixtures::ShellQuote(path) + " -f null - </dev/null");
}

void Report(const char* format, const Times& t, uint64_t values, uint64_t bareValues) {
    const double ours = t.ours, bare = t.bare, ffmpeg = t.ffmpeg;
    const double seconds = double(kFrames) / kRate;
    printf("%s: ours %.3f s (%.0fx real time), bare library %.3f s (%.0fx), ffmpeg to null %.3f s (%.0fx)\n", format,
           ours, seconds / ours, bare, seconds / bare, ffmpeg, seconds / ffmpeg);
    // A time ratio under 1 means faster than ffmpeg. Both counts must equal 26,460,000 frames * 2
    // = 52,920,000 values; a decoder that stopped early would otherwise just look fast. A mismatch
    // only marks the line and leaves the exit code alone.
    printf("%s: overhead over the bare library %+.1f%% (goal at most +5%%), ours/ffmpeg time ratio %.2f%s\n", format,
           (ours / bare - 1.0) * 100.0, ours / ffmpeg,
           values == bareValues && values == uint64_t(kFrames) * 2 ? "" : "  [value counts differ!]");
}

}  // namespace

int main() {
    fixtures::TempDir dir;
    printf("making a ten-minute 44.1 kHz stereo chord as WAV and FLAC...\n");
    fixtures::Pcm32 pcm = fixtures::Chord(16, kRate, 2, kFrames, {220.0, 277.2, 329.6, 440.0}, 0.8);
    const std::string wav = dir.file("long.wav"), flac = dir.file("long.flac");
    fixtures::Pcm16 pcm16;
    pcm16.rate = kRate;
    pcm16.channels = 2;
    pcm16.samples.assign(pcm.samples.begin(), pcm.samples.end());
    std::string err = fixtures::WriteWav(wav, pcm16, SF_FORMAT_PCM_16);
    // Skipped when the WAV failed, so err keeps the first failure's message.
    if (err.empty()) err = fixtures::WriteFlac(flac, pcm, 16);
    if (!err.empty()) {
        fprintf(stderr, "fixture: %s\n", err.c_str());
        return 1;
    }

    uint64_t wavValues = 0, wavBare = 0, flacValues = 0, flacBare = 0;
    // The decoder is built and destroyed inside the timed body, since the bare loop's time also
    // includes opening and closing the file.
    Times w = Measure(
        [&] {
            WavDecoder d(wav.c_str());
            wavValues = ThroughDecoder(d);
        },
        [&] { wavBare = BareSndfile(wav); }, [&] { Ffmpeg(wav); });
    Times f = Measure(
        [&] {
            FlacDecoder d(flac.c_str());
            flacValues = ThroughDecoder(d);
        },
        [&] { flacBare = BareFlac(flac); }, [&] { Ffmpeg(flac); });

    Report("WAV ", w, wavValues, wavBare);
    Report("FLAC", f, flacValues, flacBare);
    return 0;
}
