// Test fixtures made at test time: temporary folders, generated tones,
// WAV and FLAC writers on the real libraries, and reference decoding with
// ffmpeg. Nothing here depends on the test framework, so the fixture tool in
// tools/ builds on the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

// A fresh folder below the system's temporary directory, removed with all
// its contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    // path()/name
    std::string file(const std::string& name) const;

private:
    std::string mPath;
};

// Interleaved PCM with its layout. `samples` holds frames() * channels values.
template <typename T>
struct Pcm {
    int rate = 0;
    int channels = 0;
    std::vector<T> samples;
    size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
};
typedef Pcm<int16_t> Pcm16;
typedef Pcm<int32_t> Pcm32;

// A chord of sines at `amplitude` of full scale (0..1), split evenly over
// the frequencies. Channel c plays each frequency times (1 + c / 4), so
// swapped or dropped channels show in a comparison.
Pcm32 Chord(int bits, int rate, int channels, size_t frames, const std::vector<double>& freqs,
            double amplitude = 0.5);
// One sine, the common case.
Pcm16 Tone(int rate, int channels, size_t frames, double freq = 440.0, double amplitude = 0.5);
// The same chord as 16-bit values.
Pcm16 Chord16(int rate, int channels, size_t frames, const std::vector<double>& freqs,
              double amplitude = 0.5);

// Writes a RIFF/WAVE file through libsndfile. `subformat` is a libsndfile
// subtype (SF_FORMAT_PCM_16, SF_FORMAT_FLOAT, SF_FORMAT_ULAW, SF_FORMAT_IMA_ADPCM,
// ...); the 32-bit variant takes values of `pcm`'s bit depth `bits` (1..32)
// and keeps their full precision for wide encodings. Returns an empty text on
// success, else libsndfile's reason.
std::string WriteWav(const std::string& path, const Pcm16& pcm, int subformat);
std::string WriteWav(const std::string& path, const Pcm32& pcm, int bits, int subformat);

struct FlacOptions {
    unsigned blocksize = 4096;
    unsigned compression = 5;
    // False leaves the stream's total sample count at 0 ("unknown").
    bool stateLength = true;
};
// Encodes `pcm` (values of `bits` significant bits, 4..32) with libFLAC's
// encoder. Block sizes outside the streamable subset are allowed. Returns an
// empty text on success, else the encoder's reason.
std::string WriteFlac(const std::string& path, const Pcm32& pcm, int bits, const FlacOptions& opt = {});

// Byte offset of the first audio frame of a native FLAC file (after all
// metadata blocks), or -1 when the file is not one.
long FlacAudioOffset(const std::string& path);
// Appends the audio frames of the FLAC file `from` (without its metadata) to
// `to`, so a stream's later frames can differ from its header.
bool AppendFlacFrames(const std::string& to, const std::string& from);

// Whole-file helpers for building broken inputs.
std::vector<uint8_t> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool Truncate(const std::string& path, size_t size);
// Overwrites `count` bytes from `offset` with a fixed pseudo-random pattern.
bool Corrupt(const std::string& path, size_t offset, size_t count, uint32_t seed = 1);

// Quotes one argument for /bin/sh.
std::string ShellQuote(const std::string& arg);
// Runs a shell command; returns its exit status (-1 when it could not run)
// and, when `out` is given, what it wrote to standard output.
int Run(const std::string& command, std::string* out = nullptr);

// ffprobe's view of the first audio stream: false when there is none.
bool Probe(const std::string& path, int* rate, int* channels);
// Decodes the first audio stream with ffmpeg to signed 16-bit values at its
// native rate and channel count. An empty `samples` with rate 0 means ffmpeg
// failed. `extraInput` goes before -i (for example a forced input format).
Pcm16 FfmpegDecode(const std::string& path, const std::string& extraInput = "");
// The same through sox, a second independent decoder.
Pcm16 SoxDecode(const std::string& path);

// Largest absolute difference between two sample runs over their common
// length; the lengths are the caller's to compare.
int MaxAbsDiff(const std::vector<int16_t>& a, const std::vector<int16_t>& b);

}  // namespace fixtures
