// Helpers for the lossy and MIDI decoder tests: fixtures made with the
// system's encoders, an independent reference decode, a file byte source
// that can refuse to seek the way a network stream does, and output
// comparison after alignment.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/decoder.hpp"
#include "transport/transport.hpp"

namespace codec {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir + "/" + name; }
    const std::string& root() const { return dir; }

private:
    std::string dir;
};

// Runs a shell command with its output discarded; true when it exited 0.
bool run(const std::string& command);
// Quotes a text for the shell.
std::string quote(const std::string& text);
// A WAV file of `seconds` of sine tones, one frequency per channel.
bool makeTone(const std::string& path, int rate, int channels, double seconds);
// Concatenates files byte for byte (chained Ogg streams, mixed MP3).
bool concatenate(const std::vector<std::string>& parts, const std::string& out);
// Writes bytes; an empty vector makes an empty file.
bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBytes(const std::string& path);

// ffmpeg's decode of `path` as interleaved signed 16-bit at the given rate
// and channel count; `decoder` picks ffmpeg's decoder ("" for its default).
std::vector<int16_t> referenceDecode(const std::string& path, int rate, int channels,
                                     const std::string& decoder = "");

// Descriptors open in this process, from /proc/self/fd.
int openDescriptors();

// A local file as a byte source. With seekable false it behaves like a
// network stream: seek, tell and size always fail.
class FileSource : public FileTransport {
public:
    explicit FileSource(bool seekable = true) : canSeek(seekable) {}
    ~FileSource() override { f_close(); }
    int f_open(const char* filename, const char* mode) override;
    void f_close() override;
    int64_t f_read(void* ptr, int64_t size, int64_t nmemb) override;
    int f_seek(int64_t offset, int whence) override;
    int64_t f_tell() override;
    int64_t f_size() override;
    bool f_eof() override;

    bool isOpen() const { return file != nullptr; }
    int seekCalls = 0;

private:
    FILE* file = nullptr;
    bool canSeek;
};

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
