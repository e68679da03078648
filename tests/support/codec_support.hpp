// Helpers for the lossy and MIDI decoder tests, on top of the shared
// fixtures: tone files, chained files, a byte source that refuses to seek
// the way a network stream does, whole-track decoding that watches the
// buffer bounds, and output comparison after alignment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "formats/decoder.hpp"
#include "transport/stdiotransport.hpp"

namespace codec {

// Runs a shell command with its output discarded; true when it exited 0.
bool run(const std::string& command);
// A 16-bit WAV file of `seconds` of tone, each channel at its own pitch.
bool makeTone(const std::string& path, int rate, int channels, double seconds);
// Concatenates files byte for byte (chained Ogg streams, mixed MP3).
bool concatenate(const std::vector<std::string>& parts, const std::string& out);

// Descriptors open in this process, from /proc/self/fd.
int openDescriptors();

// A local file read like a network stream: seek, tell and size always fail.
class UnseekableSource : public StdioTransport {
public:
    int f_seek(int64_t, int) override { return -1; }
    int64_t f_tell() override { return -1; }
    int64_t f_size() override { return -1; }
};

// False once the source was closed (a read answers -1 only then).
bool stillOpen(FileTransport& source);

// Everything a decoder delivers until Decode returns 0, with the count of
// every call. `overflow` turns true when a call wrote past Buffsize() values.
struct Decoded {
    std::vector<int16_t> pcm;
    std::vector<uint32_t> counts;
    bool overflow = false;
};
// Stops after `maxCalls` calls so a decoder that never ends cannot hang a test.
Decoded decodeAll(Decoder& decoder, size_t maxCalls = 100000);

// Plays a track the way the engine does: GetInfo once, then Decode and
// UpdateInfo after every call. Records the metadata and Position() after each
// call, so a test can see in which call a chained stream's tags switched.
struct MetaStep {
    uint32_t position;
    std::string title;
    std::string artist;
};
std::vector<MetaStep> playWithUpdates(Decoder& decoder, metaInfo_t* meta, size_t maxCalls = 100000);

// Byte offsets of the Ogg pages of a file ("OggS" capture patterns).
std::vector<size_t> oggPages(const std::vector<uint8_t>& bytes);

// `bytes` with the stretch from a third to half of the way overwritten by a
// fixed pattern: a file whose start is sound and whose middle is not.
std::vector<uint8_t> scrambledMiddle(const std::vector<uint8_t>& bytes);

// Broken variants of a sound Ogg file (at least four pages), for the bad-input
// tests of both Ogg decoders: empty, not Ogg at all, `otherCodec` (a sound Ogg
// file of the other codec), its headers cut, truncated halfway, and scrambled
// in the middle. `opens` says whether the decoder should still start on it.
struct BrokenFile {
    const char* name;
    std::vector<uint8_t> bytes;
    bool opens;
};
std::vector<BrokenFile> brokenOggFiles(const std::vector<uint8_t>& good, const std::vector<uint8_t>& otherCodec);

// How closely two interleaved signals agree once the best lag (in frames,
// within +-maxLag) is applied to `b`.
struct Agreement {
    long lag = 0;
    double correlation = 0;
    int maxAbsDiff = 0;
    double rmsDiff = 0;
    size_t framesCompared = 0;
};
Agreement compare(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int channels, long maxLag);

double rms(const std::vector<int16_t>& pcm);

}  // namespace codec
