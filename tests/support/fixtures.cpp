/*
 * Generates audio files, damages them, and decodes them with outside tools to give tests a
 * reference. Synthesised samples are held as right-justified integers and converted to what
 * libsndfile or libFLAC expects on writing. The writers return an empty string on success and the
 * error text otherwise. FLAC editing relies on walking the metadata blocks to find where the audio
 * frames begin. Reference decoding first probes a file for its rate and channel count, then
 * captures a tool's raw output through Run.
 */
#include "fixtures.hpp"

#include <FLAC/stream_encoder.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fixtures {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvanta-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) mPath = buf.data();
}

TempDir::~TempDir() {
    // An empty path means mkdtemp failed and there is nothing to remove.
    if (mPath.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
}

std::string TempDir::file(const std::string& name) const { return mPath + "/" + name; }

Pcm32 Chord(int bits, int rate, int channels, size_t frames, const std::vector<double>& freqs, double amplitude) {
    Pcm32 pcm;
    pcm.rate = rate;
    pcm.channels = channels;
    pcm.samples.resize(frames * channels);
    const double full = std::ldexp(1.0, bits - 1) - 1.0;
    // The amplitude is shared between the tones so their sum cannot pass amplitude * full. For 16
    // bits full is 32767; two tones at amplitude 0.5 get 8191.75 each.
    const double scale = freqs.empty() ? 0.0 : amplitude * full / freqs.size();
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            double v = 0.0;
            // Each further channel is raised by a quarter of the base pitch, so swapped or merged
            // channels can be told apart: 330 Hz on channel 0 is 412.5 Hz on channel 1.
            for (double f : freqs) v += std::sin(2.0 * M_PI * f * (1.0 + c / 4.0) * i / rate);
            pcm.samples[i * channels + c] = static_cast<int32_t>(std::lrint(v * scale));
        }
    }
    return pcm;
}

Pcm16 Chord16(int rate, int channels, size_t frames, const std::vector<double>& freqs, double amplitude) {
    Pcm32 wide = Chord(16, rate, channels, frames, freqs, amplitude);
    Pcm16 pcm;
    pcm.rate = rate;
    pcm.channels = channels;
    // Narrows to 16 bits without loss as long as the amplitude is at most 1.
    pcm.samples.assign(wide.samples.begin(), wide.samples.end());
    return pcm;
}

Pcm16 Tone(int rate, int channels, size_t frames, double freq, double amplitude) {
    return Chord16(rate, channels, frames, {freq}, amplitude);
}

namespace {

// Opens a RIFF/WAVE file for writing; null with `err` set when libsndfile refuses.
SNDFILE* OpenWavForWrite(const std::string& path, int rate, int channels, int subformat, std::string* err) {
    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subformat;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // With no handle to ask, passing null makes libsndfile report the error of the failed open.
    if (!f) *err = sf_strerror(nullptr);
    return f;
}

// Takes over the handle and closes it whether or not the write was complete. The message is
// fetched before closing, while the handle is still valid, and a short write takes precedence over
// a closing error.
std::string FinishWav(SNDFILE* f, sf_count_t written, sf_count_t wanted) {
    std::string err = written == wanted ? "" : std::string("short write: ") + sf_strerror(f);
    if (sf_close(f) != 0 && err.empty()) err = "closing failed";
    return err;
}

}  // namespace

std::string WriteWav(const std::string& path, const Pcm16& pcm, int subformat) {
    std::string err;
    SNDFILE* f = OpenWavForWrite(path, pcm.rate, pcm.channels, subformat, &err);
    if (!f) return err;
    sf_count_t frames = static_cast<sf_count_t>(pcm.frames());
    return FinishWav(f, sf_writef_short(f, pcm.samples.data(), frames), frames);
}

std::string WriteWav(const std::string& path, const Pcm32& pcm, int bits, int subformat) {
    std::string err;
    SNDFILE* f = OpenWavForWrite(path, pcm.rate, pcm.channels, subformat, &err);
    if (!f) return err;
    sf_count_t frames = static_cast<sf_count_t>(pcm.frames());
    if (subformat == SF_FORMAT_FLOAT || subformat == SF_FORMAT_DOUBLE) {
        // Float files hold values of -1..1.
        std::vector<double> v(pcm.samples.size());
        // For 16 bits the scale is 1/32768, so -32768 maps to exactly -1.0.
        const double scale = std::ldexp(1.0, 1 - bits);
        for (size_t i = 0; i < v.size(); ++i) v[i] = pcm.samples[i] * scale;
        return FinishWav(f, sf_writef_double(f, v.data(), frames), frames);
    }
    // libsndfile's int interface is left-justified 32-bit.
    std::vector<int> wide(pcm.samples.size());
    // Moves the value to the top of the word: 24-bit 0x123456 becomes 0x12345600. The shift is
    // done unsigned because shifting a negative int left is undefined before C++20. bits must be
    // from 1 to 32.
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<int>(static_cast<uint32_t>(pcm.samples[i]) << (32 - bits));
    return FinishWav(f, sf_writef_int(f, wide.data(), frames), frames);
}

namespace {

FLAC__StreamEncoderWriteStatus WriteToFile(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                           uint32_t, uint32_t, void* client) {
    return fwrite(buffer, 1, bytes, static_cast<FILE*>(client)) == bytes ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                                                         : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

}  // namespace

// The encoder is created, configured, initialised, fed and finished in that order, since libFLAC
// accepts settings only before initialisation. The first error is kept, and the encoder is deleted
// on each path once it exists.
std::string WriteFlac(const std::string& path, const Pcm32& pcm, int bits, const FlacOptions& opt) {
    FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
    if (!enc) return "no encoder";
    FLAC__stream_encoder_set_channels(enc, pcm.channels);
    FLAC__stream_encoder_set_bits_per_sample(enc, bits);
    FLAC__stream_encoder_set_sample_rate(enc, pcm.rate);
    // Lifts the limits of the streamable subset, so block sizes outside it can be written as well.
    FLAC__stream_encoder_set_streamable_subset(enc, false);
    // The compression level also picks a block size, so it goes first.
    FLAC__stream_encoder_set_compression_level(enc, opt.compression);
    FLAC__stream_encoder_set_blocksize(enc, opt.blocksize);
    // An estimate of 0 tells the encoder that the length is unknown.
    FLAC__stream_encoder_set_total_samples_estimate(enc, opt.stateLength ? pcm.frames() : 0);

    FILE* out = nullptr;
    FLAC__StreamEncoderInitStatus st;
    if (opt.stateLength) {
        // Here libFLAC opens and closes the file itself, so out stays null and the fclose below is
        // skipped.
        st = FLAC__stream_encoder_init_file(enc, path.c_str(), nullptr, nullptr);
    } else {
        // Without seek and tell callbacks the encoder cannot go back to fill
        // in STREAMINFO, so the stream keeps its "length unknown" header.
        out = fopen(path.c_str(), "wb");
        if (!out) {
            FLAC__stream_encoder_delete(enc);
            return "cannot create " + path;
        }
        st = FLAC__stream_encoder_init_stream(enc, WriteToFile, nullptr, nullptr, nullptr, out);
    }
    std::string err;
    if (st != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        err = FLAC__StreamEncoderInitStatusString[st];
    } else {
        const size_t chunk = 8192;
        for (size_t done = 0; done < pcm.frames() && err.empty(); done += chunk) {
            // n counts frames, while the pointer moves by frames times channels. 20000 frames go
            // in as 8192, 8192 and 3616.
            size_t n = std::min(chunk, pcm.frames() - done);
            if (!FLAC__stream_encoder_process_interleaved(enc, pcm.samples.data() + done * pcm.channels, n))
                err = FLAC__stream_encoder_get_resolved_state_string(enc);
        }
        // Finishing flushes the last partial block, so it runs even after a failed chunk, and its
        // own error counts only if there was none before.
        if (!FLAC__stream_encoder_finish(enc) && err.empty())
            err = FLAC__stream_encoder_get_resolved_state_string(enc);
    }
    FLAC__stream_encoder_delete(enc);
    // Closed after the encoder is gone, because finishing still writes through the callback.
    if (out && fclose(out) != 0 && err.empty()) err = "closing failed";
    return err;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, the same as an empty file.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool Truncate(const std::string& path, size_t size) { return truncate(path.c_str(), static_cast<off_t>(size)) == 0; }

bool Corrupt(const std::string& path, size_t offset, size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes = ReadFile(path);
    // A range that runs past the end is refused and the file stays unchanged.
    if (offset + count > bytes.size()) return false;
    // A xorshift generator stays at zero forever once its state is zero, so seed 0 is replaced by
    // 1. The same seed repeats the same bytes; seed 1 begins with state 270369, whose low byte is
    // 0x21.
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[offset + i] = static_cast<uint8_t>(x);
    }
    return WriteFile(path, bytes);
}

long FlacAudioOffset(const std::string& path) {
    std::vector<uint8_t> b = ReadFile(path);
    if (b.size() < 4 || memcmp(b.data(), "fLaC", 4) != 0) return -1;
    size_t pos = 4;
    for (;;) {
        if (pos + 4 > b.size()) return -1;
        bool last = b[pos] & 0x80;
        // A block header is one byte holding the last-block flag and type, then a 24-bit
        // big-endian length. With a lone 34-byte STREAMINFO the audio starts at 4 + 4 + 34 = 42.
        size_t len = (size_t(b[pos + 1]) << 16) | (size_t(b[pos + 2]) << 8) | b[pos + 3];
        pos += 4 + len;
        // An offset equal to the file size is accepted: the metadata is complete but no frames
        // follow. A length pointing beyond the end gives -1.
        if (last) return pos <= b.size() ? static_cast<long>(pos) : -1;
    }
}

bool AppendFlacFrames(const std::string& to, const std::string& from) {
    long off = FlacAudioOffset(from);
    if (off < 0) return false;
    std::vector<uint8_t> src = ReadFile(from);
    // Frames are added as they are, and the target's header is not rewritten, so a length stated
    // there still describes the original audio.
    std::ofstream out(to, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(src.data() + off), static_cast<std::streamsize>(src.size() - off));
    return static_cast<bool>(out);
}

std::string ShellQuote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) {
        // A single quote cannot appear inside single quotes, so the string is closed, an escaped
        // quote added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

int Run(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[65536];
    size_t n;
    // Output is drained even when the caller does not want it, since closing the pipe early could
    // end the command with SIGPIPE.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    int status = pclose(p);
    if (status == -1) return -1;
    // A normal exit gives the command's own code; ending by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Probe(const std::string& path, int* rate, int* channels) {
    std::string out;
    if (Run("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels -of default=nw=1 " +
                ShellQuote(path),
            &out) != 0)
        return false;
    // Parsed into locals first, so the caller's variables are untouched when probing fails.
    int r = 0, c = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind with position 0 matches only at the start of the line; 12 is the length of
        // "sample_rate=" and 9 that of "channels=".
        if (line.rfind("sample_rate=", 0) == 0) r = atoi(line.c_str() + 12);
        if (line.rfind("channels=", 0) == 0) c = atoi(line.c_str() + 9);
    }
    if (r <= 0 || c <= 0) return false;
    *rate = r;
    *channels = c;
    return true;
}

namespace {

// Runs a decoder command that writes raw signed 16-bit little-endian values.
Pcm16 DecodeRaw(const std::string& path, const std::string& command) {
    Pcm16 pcm;
    int rate = 0, channels = 0;
    if (!Probe(path, &rate, &channels)) return pcm;
    std::string raw;
    // Rate and channels are filled in after the command succeeds, so a failure returns a default
    // Pcm16 with no samples.
    if (Run(command, &raw) != 0) return pcm;
    pcm.rate = rate;
    pcm.channels = channels;
    // Integer division drops a trailing odd byte. The memcpy takes the values as they are, which
    // suits a little-endian host.
    pcm.samples.resize(raw.size() / 2);
    memcpy(pcm.samples.data(), raw.data(), pcm.samples.size() * 2);
    return pcm;
}

}  // namespace

Pcm16 FfmpegDecode(const std::string& path, const std::string& extraInput) {
    // extraInput stands before -i, where ffmpeg reads options for the input. It is passed unquoted
    // so it can hold several options, which leaves quoting to the caller.
    return DecodeRaw(path, "ffmpeg -v error -nostdin " + extraInput + " -i " + ShellQuote(path) +
                               " -map 0:a:0 -f s16le -acodec pcm_s16le -");
}

Pcm16 SoxDecode(const std::string& path) {
    return DecodeRaw(path, "sox -V1 " + ShellQuote(path) + " -t raw -e signed-integer -b 16 -L -");
}

int MaxAbsDiff(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    int worst = 0;
    // Only the common length is compared, so a difference in size has to be checked separately,
    // and an empty input gives 0. The subtraction is done in int, where the largest gap of 65535
    // fits.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

}  // namespace fixtures
